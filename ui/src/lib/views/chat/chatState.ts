// The chat's conversation, kept while the main page lives so that it survives view switches,
// and the rules that turn the user's input and the engine's events into it.

import { buildFollowupQuestion, type AnswerSection, type AnswerSource } from '$lib/think';
import type { EngineEvent, GbrainProfile } from '$lib/types';
import { ALL_BASES as ALL, keptTarget } from '$lib/openRequest';

export interface ChatTurn {
	kind: 'turn';
	seq: number;
	question: string;
	answer: string;
	citations: string[];
	sources?: AnswerSource[];
	sections?: AnswerSection[];
	/** The target that answered: its links, sources and correction go there, wherever the selector is now. */
	target: string;
	pending: boolean;
	feedbackSent: boolean;
}

export interface ChatUpload {
	kind: 'upload';
	seq: number;
	name: string;
	status: 'pushing' | 'done' | 'failed';
	slug?: string;
	error?: string;
}

export type ChatItem = ChatTurn | ChatUpload;

export interface ChatState {
	items: ChatItem[];
	profile: string;
	seq: number;
	initialized: boolean;
}

export const chatState: ChatState = { items: [], profile: '', seq: 0, initialized: false };

/**
 * What a newly created view starts from. A question still pending was asked by a view that is
 * gone and has no place to land, so it is dropped; uploads stay as they were.
 */
export function openChat(
	state: ChatState,
	profiles: readonly Pick<GbrainProfile, 'id'>[],
	defaultGbrain: string
) {
	return {
		items: state.items.filter((item) => item.kind !== 'turn' || !item.pending),
		seq: state.seq,
		target: state.initialized ? keptTarget(state.profile, profiles, defaultGbrain) : defaultGbrain
	};
}

/** The language of the follow-up preamble. */
export const followupLanguage = (lang: string) => (lang.startsWith('en') ? 'en' : 'de');

/** The question as sent: the conversation so far, preceded by files attached since the last answer. */
export function questionText(
	items: readonly ChatItem[],
	question: string,
	lang: string,
	attached: readonly string[],
	uploadContext: string
): string {
	const prior = items
		.filter((item): item is ChatTurn => item.kind === 'turn' && !item.pending)
		.map((turn) => ({ question: turn.question, answer: turn.answer }));
	const text = buildFollowupQuestion(prior, question, followupLanguage(lang));
	if (attached.length === 0) return text;
	return `${uploadContext} ${attached.join(', ')}\n\n${text}`;
}

export interface CorrectionLabels {
	heading: string;
	question: string;
	answer: string;
	note: string;
}

export function correctionText(
	labels: CorrectionLabels,
	question: string,
	answer: string,
	note: string
): string {
	return [
		`# ${labels.heading}`,
		'',
		`**${labels.question}:** ${question}`,
		'',
		`**${labels.answer}:**`,
		answer,
		'',
		`**${labels.note}:**`,
		note.trim()
	].join('\n');
}

/** A file name without its last extension, as the next question mentions it. */
export function attachedName(name: string): string {
	const dot = name.lastIndexOf('.');
	return dot > 0 ? name.slice(0, dot) : name;
}

/**
 * Follows one engine event into the upload its session belongs to; events of sessions this
 * view did not start are ignored. Changes the upload, the session map and the attached names
 * in place; true when something changed.
 */
export function applyEngineEvent(
	items: ChatItem[],
	sessions: Map<number, number>,
	attached: string[],
	event: EngineEvent
): boolean {
	if (typeof event.session !== 'number' || !sessions.has(event.session)) return false;
	const seq = sessions.get(event.session);
	const upload = items.find(
		(item): item is ChatUpload => item.kind === 'upload' && item.seq === seq
	);
	if (!upload) return false;
	if (event.event === 'pushed') {
		upload.status = 'done';
		upload.slug = event.slug;
		const name = attachedName(upload.name);
		if (!attached.includes(name)) attached.push(name);
	} else if (event.event === 'failed') {
		upload.status = 'failed';
		upload.error = event.error;
		sessions.delete(event.session);
	} else if (event.event === 'session_done') {
		if (upload.status === 'pushing') {
			if (event.aborted) {
				upload.status = 'failed';
				upload.error = 'abgebrochen';
			} else {
				upload.status = 'done';
			}
		}
		sessions.delete(event.session);
	} else {
		return false;
	}
	return true;
}

export interface BrainStatus {
	online: boolean;
	pages?: number;
	empty: boolean;
}

/** The chip's state from `brain_stats`; the all-brains target needs no question. */
export function brainStatus(stats: unknown): BrainStatus {
	const object = (value: unknown) =>
		typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
	const answer = object(stats);
	const online = answer.online === true;
	const count = [object(answer.stats).page_count, object(answer.identity).page_count].find(
		(value) => typeof value === 'number'
	) as number | undefined;
	return { online, pages: count, empty: online && count === 0 };
}

export function targetName(
	target: string,
	profiles: readonly Pick<GbrainProfile, 'id' | 'name'>[],
	allBrains: string
): string {
	if (target === ALL) return allBrains;
	return profiles.find((profile) => profile.id === target)?.name || target;
}
