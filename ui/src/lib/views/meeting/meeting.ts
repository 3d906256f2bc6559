// The meeting page's data: participants, the draft in page-local storage, dates for titles and
// screenshots, and when a meeting may be finished.

import type { Lang } from '$lib/i18n';
import { defaultBaseOfSettings, isConfigured } from '$lib/openRequest';
import { readStored, removeStored, writeStored } from '$lib/storage';
import type { Settings } from '$lib/types';

export const DRAFT_KEY = 'parloom-meeting-draft';

export interface Attachment {
	id: number;
	name: string;
	path: string;
	status: 'pushing' | 'ok' | 'error';
	slug?: string;
	error?: string;
}

export interface Draft {
	title: string;
	participantsText: string;
	notes: string;
	attachments: Attachment[];
	startedAt: string;
	transcript: string;
	/** The knowledge base the meeting began in; empty in drafts written before it was kept. */
	gbrain: string;
	/**
	 * That base's name as the settings gave it then, so that the page can still name it once the
	 * base is removed; empty in drafts written before it was kept.
	 */
	gbrainName: string;
}

/** A meeting's knowledge base: its profile id and the name the user knows it by. */
export interface MeetingBase {
	id: string;
	name: string;
}

/** The name the settings give the base `id`; empty when they hold none of that id. */
export const baseNameIn = (settings: Settings | null, id: string) =>
	settings?.gbrain_profiles?.find((profile) => profile.id === id)?.name ?? '';

/** The base a new meeting begins in: the default of this moment, as the backend resolves it. */
export function meetingDefault(settings: Settings | null): MeetingBase {
	const id = settings ? defaultBaseOfSettings(settings) : '';
	return { id, name: baseNameIn(settings, id) };
}

/**
 * The base a restored draft goes on in: the one it began in, by the name it had then (or, for a
 * draft from before names were kept, the name the settings give it now); a draft from before
 * bases were kept takes today's default.
 */
export function restoredBase(settings: Settings | null, draft: Draft | null): MeetingBase {
	if (!draft?.gbrain) return meetingDefault(settings);
	return { id: draft.gbrain, name: draft.gbrainName || baseNameIn(settings, draft.gbrain) };
}

/**
 * Whether the settings no longer hold the meeting's base, so that the backend refuses the meeting;
 * never for the default's empty id, nor when the settings could not be read.
 */
export function baseRemoved(settings: Settings | null, base: string): boolean {
	return settings !== null && base !== '' && !isConfigured(settings.gbrain_profiles ?? [], base);
}

/** Names split at line feeds, commas and semicolons; the first of two equal names stays. */
export function parseParticipants(text: string): string[] {
	const names: string[] = [];
	for (const part of text.split(/[\n,;]+/)) {
		const name = part.trim();
		if (name !== '' && !names.includes(name)) names.push(name);
	}
	return names;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The stored draft, each field of the wrong type read as empty; null when there is none. */
export function readDraft(storage: Storage): Draft | null {
	const raw = readStored(DRAFT_KEY, storage);
	if (raw === null) return null;
	let parsed: unknown;
	try {
		parsed = JSON.parse(raw);
	} catch {
		return null;
	}
	if (typeof parsed !== 'object' || parsed === null) return null;
	const draft = parsed as Record<string, unknown>;
	return {
		title: text(draft.title),
		participantsText: text(draft.participantsText),
		notes: text(draft.notes),
		attachments: Array.isArray(draft.attachments) ? (draft.attachments as Attachment[]) : [],
		startedAt: text(draft.startedAt),
		transcript: text(draft.transcript),
		gbrain: text(draft.gbrain),
		gbrainName: text(draft.gbrainName)
	};
}

// A full or refused storage must never stop the meeting itself.
export function writeDraft(storage: Storage, draft: Draft): void {
	writeStored(DRAFT_KEY, JSON.stringify(draft), storage);
}

export function removeDraft(storage: Storage): void {
	removeStored(DRAFT_KEY, storage);
}

/** The last number handed out among restored attachments, so the next one does not repeat it. */
export function lastAttachmentId(attachments: readonly Attachment[]): number {
	let last = 0;
	for (const entry of attachments) {
		if (typeof entry?.id === 'number' && entry.id > last) last = entry.id;
	}
	return last;
}

export const pushedAttachments = (attachments: readonly Attachment[]) =>
	attachments.filter((entry) => entry.status === 'ok' && !!entry.slug);

export function canFinish(state: {
	notes: string;
	transcript: string;
	attachments: readonly Attachment[];
	participants: readonly string[];
	analysing: number;
}): boolean {
	const content =
		state.notes.trim() !== '' ||
		state.transcript.trim() !== '' ||
		pushedAttachments(state.attachments).length > 0 ||
		state.participants.length > 0;
	return content && state.analysing === 0 && !state.attachments.some((a) => a.status === 'pushing');
}

export const dayLabel = (lang: Lang, date: Date) =>
	new Intl.DateTimeFormat(lang, { day: '2-digit', month: '2-digit', year: 'numeric' }).format(date);

export const clockLabel = (lang: Lang, date: Date) =>
	new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit' }).format(date);

/** `text` with the first `placeholder` replaced; unchanged when the user removed it meanwhile. */
export function replacePlaceholder(text: string, placeholder: string, replacement: string): string {
	const at = text.indexOf(placeholder);
	if (at < 0) return text;
	return text.slice(0, at) + replacement + text.slice(at + placeholder.length);
}
