import { describe, expect, it } from 'vitest';
import type { HistoryRow } from '$lib/types';
import { federation, methodLabel, modelUsage, pushFigures, statusCard, statusPageCount } from './figures';

const now = Date.UTC(2025, 2, 15, 12);
const hour = 3600 * 1000;
let nextId = 0;
const row = (status: string, extra: Partial<HistoryRow> = {}): HistoryRow => ({
	id: nextId++,
	status,
	ts: now - hour,
	...extra
});

describe('push figures', () => {
	it('counts ok pushes of the last 168 hours, all ok pushes, the rate and the characters', () => {
		const history = [
			row('ok', { chars: 1200 }),
			row('ok', { ts: now - 168 * hour + 1, chars: null }),
			row('ok', { ts: now - 168 * hour, chars: 300 }),
			row('failed', { chars: 999 }),
			row('skipped')
		];
		expect(pushFigures(history, now)).toEqual({ week: 2, total: 3, successRate: '75 %', chars: 1500 });
	});

	it.each([
		[[], '–'],
		[[row('skipped')], '–'],
		[[row('failed')], '0 %'],
		[[row('ok'), row('ok'), row('failed')], '67 %']
	])('success rate %#', (history, rate) => {
		expect(pushFigures(history, now).successRate).toBe(rate);
	});
});

describe('model usage', () => {
	it.each([
		['claude-sonnet (via PDF)', 'claude-sonnet'],
		['claude-sonnet(via PDF)', 'claude-sonnet'],
		['claude-sonnet, via PDF', 'claude-sonnet'],
		['claude-sonnet,via PDF', 'claude-sonnet'],
		['gpt-4o, Bildbeschreibung', 'gpt-4o'],
		['gpt-4o, Bildbeschreibung, via PDF', 'gpt-4o'],
		['text', 'text'],
		[null, 'unbekannt'],
		[undefined, 'unbekannt']
	])('%s counts as %s', (method, label) => {
		expect(methodLabel(method)).toBe(label);
	});

	it('groups ok records, keeps the five largest and never draws a bar below 4 %', () => {
		const history = [
			...Array.from({ length: 50 }, () => row('ok', { method: 'a (via PDF)' })),
			...Array.from({ length: 25 }, () => row('ok', { method: 'b' })),
			row('ok', { method: 'c' }),
			row('ok', { method: 'd' }),
			row('ok', { method: 'e' }),
			row('ok', { method: 'f' }),
			row('ok', { method: 'f' }),
			row('failed', { method: 'b' })
		];
		const bars = modelUsage(history);
		expect(bars.map((bar) => [bar.label, bar.count])).toEqual([
			['a', 50],
			['b', 25],
			['f', 2],
			['c', 1],
			['d', 1]
		]);
		expect(bars.map((bar) => bar.width)).toEqual([100, 50, 4, 4, 4]);
		expect(modelUsage([row('failed')])).toEqual([]);
	});
});

describe('knowledge-base status', () => {
	it('takes the first page count the stats name, else the identity one', () => {
		expect(statusPageCount({ stats: { page_count: 3, pages: 9 } })).toBe(9);
		expect(statusPageCount({ stats: { total_pages: 4 } })).toBe(4);
		expect(statusPageCount({ stats: { pages: 'x' }, identity: { page_count: 5 } })).toBe(5);
		expect(statusPageCount({})).toBeUndefined();
	});

	it('marks a local brain and asks for an admin token only when details are missing', () => {
		const card = statusCard({ online: true, latency_ms: 12, identity: { engine: 'pglite', version: '0.9' }, stats_error: 'forbidden' }, 'https://x');
		expect(card).toMatchObject({ online: true, latency: 12, local: true, version: '0.9', adminTokenNeeded: true });
		expect(statusCard({ online: true, stats: { pages: 1 }, stats_error: 'x' }, ' stdio:gbrain').adminTokenNeeded).toBe(false);
		expect(statusCard({ online: false }, ' stdio:gbrain serve').local).toBe(true);
		expect(statusCard(null, '').online).toBe(false);
	});

	it('sums the federation over the reachable knowledge bases that told their count', () => {
		expect(
			federation([
				{ online: true, stats: { page_count: 10 } },
				{ online: true, identity: { page_count: 5 } },
				{ online: true, stats: { pages: 99 } },
				{ online: false, stats: { page_count: 7 } },
				undefined
			])
		).toEqual({ online: 3, total: 5, pages: 15 });
		expect(federation([{ online: true }, undefined])).toEqual({ online: 1, total: 2, pages: undefined });
	});
});
