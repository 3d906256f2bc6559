// Figures of the overview, computed from the push history and the knowledge bases' status
// answers. Pure functions, so that a history of any length is summed in one pass.

import type { HistoryRow } from '$lib/types';

export interface PushFigures {
	week: number;
	total: number;
	/** "{n} %", or "–" when there is neither an ok nor a failed record. */
	successRate: string;
	chars: number;
}

export const DAY_MS = 24 * 3600 * 1000;
const WEEK_MS = 7 * DAY_MS;

/** A push of `ts` counts for the week that ends `now`. */
export function withinWeek(ts: number, now: number): boolean {
	return now - ts < WEEK_MS;
}

export function pushFigures(history: readonly HistoryRow[], now: number): PushFigures {
	let ok = 0;
	let failed = 0;
	let week = 0;
	let chars = 0;
	for (const record of history) {
		if (record.status === 'ok') {
			ok += 1;
			if (withinWeek(record.ts, now)) week += 1;
			chars += typeof record.chars === 'number' ? record.chars : 0;
		} else if (record.status === 'failed') {
			failed += 1;
		}
	}
	const successRate = ok + failed === 0 ? '–' : `${Math.round((ok / (ok + failed)) * 100)} %`;
	return { week, total: ok, successRate, chars };
}

/** The locale's compact notation with at most one fraction digit ("1,2 Tsd.", "3.4K"). */
export function compactNumber(value: number, locale: string): string {
	return new Intl.NumberFormat(locale, { notation: 'compact', maximumFractionDigits: 1 }).format(
		value
	);
}

// The PDF and image-description markers that a method carries besides the model's name.
const methodSuffixes = /\s*\(via PDF\)|,\s*via PDF|,\s*Bildbeschreibung/g;

export function methodLabel(method: unknown): string {
	if (typeof method !== 'string') return 'unbekannt';
	return method.replace(methodSuffixes, '');
}

export interface UsageBar {
	label: string;
	count: number;
	/** Bar width in percent of the largest group, never below 4. */
	width: number;
}

/** The five methods with the most ok records, largest first. */
export function modelUsage(history: readonly HistoryRow[]): UsageBar[] {
	const counts = new Map<string, number>();
	for (const record of history) {
		if (record.status !== 'ok') continue;
		const label = methodLabel(record.method);
		counts.set(label, (counts.get(label) ?? 0) + 1);
	}
	const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5);
	const largest = top.length > 0 ? top[0][1] : 0;
	return top.map(([label, count]) => ({
		label,
		count,
		width: Math.max(4, (count / largest) * 100)
	}));
}

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function numberAt(object: unknown, key: string): number | undefined {
	if (!isObject(object)) return undefined;
	const value = object[key];
	return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

const pageCountKeys = ['pages', 'page_count', 'pageCount', 'total_pages'];

/** The page count of a brain_stats answer for the status card. */
export function statusPageCount(stats: unknown): number | undefined {
	if (!isObject(stats)) return undefined;
	for (const key of pageCountKeys) {
		const value = numberAt(stats.stats, key);
		if (value !== undefined) return value;
	}
	return numberAt(stats.identity, 'page_count');
}

/** The page count a knowledge base adds to the federation's total. */
function fleetPageCount(stats: JsonObject): number | undefined {
	return numberAt(stats.stats, 'page_count') ?? numberAt(stats.identity, 'page_count');
}

export interface Federation {
	online: number;
	total: number;
	/** Summed over the reachable knowledge bases that told their count; none when none did. */
	pages: number | undefined;
}

/** Every profile's brain_stats answer, undefined for one that failed. */
export function federation(results: readonly unknown[]): Federation {
	let online = 0;
	let pages: number | undefined;
	for (const result of results) {
		if (!isObject(result) || result.online !== true) continue;
		online += 1;
		const count = fleetPageCount(result);
		if (count !== undefined) pages = (pages ?? 0) + count;
	}
	return { online, total: results.length, pages };
}

export interface StatusCard {
	online: boolean;
	latency: number | undefined;
	local: boolean;
	pages: number | undefined;
	version: string | undefined;
	update: boolean;
	adminTokenNeeded: boolean;
}

export function statusCard(stats: unknown, defaultUrl: string): StatusCard {
	const record = isObject(stats) ? stats : {};
	const identity = isObject(record.identity) ? record.identity : {};
	const online = record.online === true;
	const pages = statusPageCount(record);
	return {
		online,
		latency: numberAt(record, 'latency_ms'),
		local: identity.engine === 'pglite' || defaultUrl.trim().startsWith('stdio:'),
		pages,
		version: typeof identity.version === 'string' ? identity.version : undefined,
		update: identity.update_available === true,
		adminTokenNeeded: online && record.stats_error !== undefined && record.stats_error !== null && pages === undefined
	};
}

/** What the engine listed under `key`, or nothing when it gave no list. */
export function listAt(value: unknown, key: string): unknown[] {
	if (!isObject(value)) return [];
	const list = value[key];
	return Array.isArray(list) ? list : [];
}

// Engines name a severity in English or in German; both mean the same three levels.
const severityLevels: ReadonlyMap<string, string> = new Map([
	['high', 'high'],
	['hoch', 'high'],
	['medium', 'medium'],
	['mittel', 'medium'],
	['low', 'low'],
	['gering', 'low']
]);

/** A contradiction's severity level, the last part of its word key and of its style class. */
export function severity(item: unknown): string {
	const value = isObject(item) ? item.severity : undefined;
	if (typeof value !== 'string') return '';
	return severityLevels.get(value) ?? value;
}

export function slugOf(side: unknown): string {
	if (!isObject(side)) return '';
	return typeof side.slug === 'string' ? side.slug : '';
}
