// What the overview's schedule panels show: the follow-ups due soon, the week's pushes as bars,
// and the anomaly hints with their pause. Pure, so a history of any length is read in one pass.

import type { Lang } from '$lib/i18n';
import { parseAnswer } from '$lib/think';
import type { Followup, HistoryRow, UpcomingEvent } from '$lib/types';
import { DAY_MS, withinWeek } from './figures';

// ---- Follow-ups

/** The follow-ups of a `followups_list` answer; anything that is not one is left out. */
export function followupsOf(value: unknown): Followup[] {
	if (!Array.isArray(value)) return [];
	const text = (item: Record<string, unknown>, key: string) =>
		typeof item[key] === 'string' ? (item[key] as string) : '';
	return value
		.filter(
			(item): item is Record<string, unknown> =>
				typeof item === 'object' && item !== null && typeof item.id === 'string'
		)
		.map((item) => ({
			id: item.id as string,
			slug: text(item, 'slug'),
			title: text(item, 'title'),
			text: text(item, 'text'),
			due: text(item, 'due'),
			created: text(item, 'created'),
			status: text(item, 'status') || 'open',
			notified: item.notified === true
		}));
}

/** The first few appointments of an `upcoming_calendar_events` answer, each with a title. */
export function upcomingOf(value: unknown, limit = 5): UpcomingEvent[] {
	if (!Array.isArray(value)) return [];
	return value
		.filter((item): item is UpcomingEvent => typeof item?.title === 'string' && item.title !== '')
		.slice(0, limit)
		.map((item) => ({
			title: item.title,
			when: typeof item.when === 'string' ? item.when : '',
			participants: Array.isArray(item.participants)
				? item.participants.filter((name): name is string => typeof name === 'string')
				: []
		}));
}

export interface DueLine {
	item: Followup;
	overdue: boolean;
}

const isoDay = (ms: number) => new Date(ms).toISOString().slice(0, 10);

/**
 * The open follow-ups (already in due order) due within seven days of `now`, counted in UTC
 * days, at most five. One without a due date is listed but is not overdue: it has no date.
 */
export function dueSoon(items: readonly Followup[], now: number, limit = 5): DueLine[] {
	const today = isoDay(now);
	const ahead = isoDay(now + 7 * DAY_MS);
	const lines: DueLine[] = [];
	for (const item of items) {
		if (lines.length === limit) break;
		if (item.due <= ahead) lines.push({ item, overdue: item.due !== '' && item.due < today });
	}
	return lines;
}

const isoDate = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Day and month of a due date in the page's language; "—" without one, the text itself when it is no date. */
export function dueLabel(due: string, lang: Lang): string {
	if (due === '') return '—';
	const parts = isoDate.exec(due);
	if (!parts) return due;
	const at = Date.UTC(Number(parts[1]), Number(parts[2]) - 1, Number(parts[3]));
	if (Number.isNaN(at)) return due;
	return new Intl.DateTimeFormat(lang, { day: '2-digit', month: '2-digit', timeZone: 'UTC' }).format(at);
}

// ---- The week's pushes

export interface DayBar {
	count: number;
	/** Percent of the busiest day, never below 6. */
	height: number;
}

export interface WeekDigest {
	count: number;
	/** Seven 24-hour slices going back from now, the oldest first. */
	bars: DayBar[];
	/** Names of the five newest of the week's pushes. */
	names: string[];
}

export function weekDigest(history: readonly HistoryRow[], now: number): WeekDigest {
	const counts = [0, 0, 0, 0, 0, 0, 0];
	const names: string[] = [];
	let count = 0;
	for (const record of history) {
		if (record.status !== 'ok' || !withinWeek(record.ts, now)) continue;
		count += 1;
		if (count <= 5 && record.name) names.push(record.name);
		// A push from the future lies in no bar.
		const bar = 6 - Math.floor((now - record.ts) / DAY_MS);
		if (bar >= 0 && bar <= 6) counts[bar] += 1;
	}
	const largest = Math.max(1, ...counts);
	const bars = counts.map((n) => ({ count: n, height: Math.max(6, Math.round((n / largest) * 100)) }));
	return { count, bars, names };
}

/** The first three gaps of a gap search's answer; none when it is no JSON or names none. */
export function gapsOf(answer: string): string[] {
	return parseAnswer(answer, '')
		.gaps.slice(0, 3)
		.map((gap) => String(gap));
}

// ---- Anomaly hints

export const anomalyShownKey = 'parloom-anomaly-last-shown';
/** Hints appear at most once in this time: three and a half days. */
export const anomalyPauseMs = 302_400_000;

export interface AnomalyHint {
	count: number;
	cohort: string;
	baseline: number;
	/** The page the hint opens, when it names one. */
	page: string | undefined;
}

/** The first two hints of a `brain_anomalies` answer: a list, or an object holding one. */
export function anomalyHints(result: unknown): AnomalyHint[] {
	let list: unknown = result;
	if (!Array.isArray(list) && typeof list === 'object' && list !== null) {
		const record = list as Record<string, unknown>;
		list = Array.isArray(record.anomalies) ? record.anomalies : record.hints;
	}
	if (!Array.isArray(list)) return [];
	return list
		.filter((hint): hint is Record<string, unknown> => typeof hint === 'object' && hint !== null)
		.slice(0, 2)
		.map((hint) => {
			const pages = Array.isArray(hint.page_slugs) ? hint.page_slugs : [];
			return {
				count: typeof hint.count === 'number' ? hint.count : 0,
				cohort: String(hint.cohort_value ?? ''),
				baseline: typeof hint.baseline_mean === 'number' ? hint.baseline_mean : 0,
				page: typeof pages[0] === 'string' && pages[0] !== '' ? pages[0] : undefined
			};
		});
}

export interface HintStore {
	read(key: string): string | null;
	write(key: string, value: string): void;
}

/**
 * The hints to show on this opening of the overview. The engine is asked only when hints are on
 * and the last hints were shown at least the pause ago; only an answer with hints starts a new
 * pause, so an empty one asks again next time. A failure shows nothing.
 */
export async function loadAnomalyHints(
	enabled: boolean,
	now: number,
	ask: () => Promise<unknown>,
	store: HintStore
): Promise<AnomalyHint[]> {
	if (!enabled) return [];
	const last = Number(store.read(anomalyShownKey) ?? 0);
	if (now - (Number.isFinite(last) ? last : 0) < anomalyPauseMs) return [];
	let hints: AnomalyHint[];
	try {
		hints = anomalyHints(await ask());
	} catch {
		return [];
	}
	if (hints.length > 0) store.write(anomalyShownKey, String(now));
	return hints;
}

/** "{count}× {cohort} ({baseline})", the baseline being its text with the mean to a tenth. */
export function anomalyText(
	hint: AnomalyHint,
	lang: Lang,
	baseline: (n: string) => string
): string {
	const mean = new Intl.NumberFormat(lang, { maximumFractionDigits: 1 }).format(hint.baseline);
	return `${hint.count}× ${hint.cohort} (${baseline(mean)})`;
}
