// What the watched-folders and data sections show, as pure functions of their state. The data
// job lines are the same German text in every language.

import type { CaptureSourceStatus, ResultLine, WatchFolder } from '$lib/types';

/** Appends `path` as a watched folder (confirmation on, default profile) unless it is listed. */
export function addWatchFolder(list: WatchFolder[], path: string): boolean {
	if (list.some((folder) => folder.path === path)) return false;
	list.push({ path, auto_push: false, gbrain_profile: '' });
	return true;
}

/** The status's reason in the page language: English for English pages, German otherwise. */
export function captureReason(status: CaptureSourceStatus, lang: string): string | undefined {
	return lang === 'en' ? status.reasonEn : status.reasonDe;
}

export interface IphoneButton {
	/** A text key. */
	label: 'settings.starting' | 'settings.iphoneCaptureUnavailable' | 'settings.iphoneCaptureButton';
	disabled: boolean;
	/** The reason itself, or a text key when there is none. */
	tooltip: { text: string } | { key: 'settings.iphoneCaptureUnavailable' | 'settings.iphoneCaptureHint' };
	/** Known and not available: the reason line shows in place of the hint. */
	unavailable: boolean;
}

export function iphoneButton(
	status: CaptureSourceStatus | null,
	running: boolean,
	lang: string
): IphoneButton {
	const unavailable = status !== null && !status.available;
	const reason = status && unavailable ? captureReason(status, lang) : undefined;
	return {
		label: running
			? 'settings.starting'
			: unavailable
				? 'settings.iphoneCaptureUnavailable'
				: 'settings.iphoneCaptureButton',
		disabled: running || unavailable,
		tooltip: unavailable
			? reason
				? { text: reason }
				: { key: 'settings.iphoneCaptureUnavailable' }
			: { key: 'settings.iphoneCaptureHint' },
		unavailable
	};
}

const count = (value: unknown): number => (typeof value === 'number' ? value : 0);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** A progress report as its line: "Exportiere: 3 / 10 — Notiz A". */
export function progressLine(event: Record<string, unknown>): string {
	const word =
		event.phase === 'liste' ? 'Seitenliste' : event.phase === 'export' ? 'Exportiere' : 'Importiere';
	let line = `${word}: ${count(event.done)}`;
	if (count(event.total) !== 0) line += ` / ${count(event.total)}`;
	if (text(event.current) !== '') line += ` — ${text(event.current)}`;
	return line;
}

/** A final report as the result line. */
export function finalLine(event: Record<string, unknown>): ResultLine {
	if (event.aborted === true) return { ok: false, text: 'Abgebrochen.' };
	const failed = count(event.failed);
	const empty = count(event.empty);
	let line = `Fertig: ${count(event.ok)} ok`;
	if (failed !== 0) line += `, ${failed} fehlgeschlagen`;
	if (empty !== 0) line += `, ${empty} leer übersprungen`;
	if (text(event.target) !== '') line += ` → ${text(event.target)}`;
	return { ok: failed === 0, text: line };
}
