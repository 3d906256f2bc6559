import { describe, expect, it, vi } from 'vitest';
import type { Followup, HistoryRow } from '$lib/types';
import {
	anomalyHints,
	anomalyPauseMs,
	anomalyShownKey,
	anomalyText,
	dueLabel,
	dueSoon,
	followupsOf,
	gapsOf,
	loadAnomalyHints,
	weekDigest
} from './schedules';

const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;
// 2026-03-10 12:00 UTC
const now = Date.UTC(2026, 2, 10, 12);

const followup = (id: string, due: string): Followup => ({
	id,
	slug: `s-${id}`,
	title: '',
	text: `t-${id}`,
	due,
	created: '',
	status: 'open',
	notified: false
});

describe('follow-up window', () => {
	it.each([
		['due in six days', '2026-03-16', true, false],
		['due in seven days', '2026-03-17', true, false],
		['due in eight days', '2026-03-18', false, false],
		['due today', '2026-03-10', true, false],
		['due yesterday', '2026-03-09', true, true],
		['without due date', '', true, false]
	])('%s: listed %s, overdue %s', (_name, due, listed, overdue) => {
		const lines = dueSoon([followup('a', due)], now);
		expect(lines.length === 1).toBe(listed);
		if (listed) expect(lines[0].overdue).toBe(overdue);
	});

	it('keeps the list order and shows at most five', () => {
		const items = ['', '2026-03-01', '2026-03-11', '2026-03-30', '2026-03-12', '2026-03-12', '2026-03-13', '2026-03-14'].map(
			(due, index) => followup(String(index), due)
		);
		expect(dueSoon(items, now).map((line) => line.item.id)).toEqual(['0', '1', '2', '4', '5']);
	});

	it('takes the days in UTC: late in the evening west of Greenwich it is already tomorrow', () => {
		const lateUtc = Date.UTC(2026, 2, 10, 23, 30);
		expect(dueSoon([followup('a', '2026-03-17')], lateUtc)).toHaveLength(1);
		expect(dueSoon([followup('a', '2026-03-18')], lateUtc)).toHaveLength(0);
	});

	it.each([
		['2026-03-05', 'de', '05.03.'],
		['2026-03-05', 'en', '03/05'],
		['', 'de', '—'],
		['bald', 'de', 'bald']
	] as const)('due %j in %s reads %j', (due, lang, label) => {
		expect(dueLabel(due, lang)).toBe(label);
	});

	it('reads only follow-ups with an id from the answer', () => {
		expect(followupsOf('kaputt')).toEqual([]);
		expect(followupsOf([{ id: 'a', text: 'Angebot', due: 3 }, { text: 'ohne id' }, null])).toEqual([
			{ id: 'a', slug: '', title: '', text: 'Angebot', due: '', created: '', status: 'open', notified: false }
		]);
	});
});

describe('week bars', () => {
	const pushed = (ageMs: number, fields: Partial<HistoryRow> = {}): HistoryRow => ({
		id: ageMs,
		status: 'ok',
		ts: now - ageMs,
		name: `n${ageMs}`,
		...fields
	});

	it('puts pushes of 1 hour, 25 hours and 6.5 days ago into the last, second-to-last and first bar', () => {
		const week = weekDigest([pushed(HOUR), pushed(25 * HOUR), pushed(6.5 * DAY)], now);
		expect(week.count).toBe(3);
		expect(week.bars.map((bar) => bar.count)).toEqual([1, 0, 0, 0, 0, 1, 1]);
		expect(week.bars.map((bar) => bar.height)).toEqual([100, 6, 6, 6, 6, 100, 100]);
	});

	it('scales to the busiest day, never below 6, and counts only the week\'s ok pushes', () => {
		const history = [
			...Array.from({ length: 40 }, (_, i) => pushed(HOUR + i)),
			pushed(2 * HOUR),
			pushed(3 * HOUR, { status: 'failed' }),
			pushed(7 * DAY),
			pushed(-HOUR)
		];
		const week = weekDigest(history, now);
		// 41 in the last day; the one from the future counts for the week but lies in no bar.
		expect(week.count).toBe(42);
		expect(week.bars[6]).toEqual({ count: 41, height: 100 });
		expect(week.bars.slice(0, 6).every((bar) => bar.count === 0 && bar.height === 6)).toBe(true);

		const mixed = weekDigest([pushed(HOUR), pushed(HOUR), pushed(HOUR), pushed(DAY + HOUR)], now);
		expect(mixed.bars[5]).toEqual({ count: 1, height: 33 });
	});

	it('names the five newest of the week, and an empty week has no bars to fill', () => {
		const history = [pushed(1, { name: null }), ...[2, 3, 4, 5, 6, 7].map((age) => pushed(age))];
		expect(weekDigest(history, now).names).toEqual(['n2', 'n3', 'n4', 'n5']);
		expect(weekDigest([pushed(8 * DAY)], now).count).toBe(0);
	});
});

describe('anomaly hints', () => {
	function storage(initial: Record<string, string> = {}) {
		const values = { ...initial };
		return {
			values,
			read: (key: string) => values[key] ?? null,
			write: (key: string, value: string) => {
				values[key] = value;
			}
		};
	}
	const hint = { count: 7, cohort_value: 'Projekt X', baseline_mean: 2.46, page_slugs: ['px'] };

	it.each([
		['switched off', false, undefined, false],
		['never shown', true, undefined, true],
		['shown just under 3.5 days ago', true, String(now - anomalyPauseMs + 1), false],
		['shown 3.5 days ago', true, String(now - anomalyPauseMs), true],
		['unreadable mark', true, 'gestern', true]
	])('%s: asks the engine %s', async (_name, enabled, last, asks) => {
		const store = storage(last === undefined ? {} : { [anomalyShownKey]: last });
		const ask = vi.fn(async () => [hint]);
		const hints = await loadAnomalyHints(enabled as boolean, now, ask, store);
		expect(ask).toHaveBeenCalledTimes(asks ? 1 : 0);
		expect(hints).toHaveLength(asks ? 1 : 0);
		if (asks) expect(store.values[anomalyShownKey]).toBe(String(now));
	});

	it('an empty answer or a failure starts no pause', async () => {
		for (const ask of [async () => [], async () => Promise.reject('kaputt')]) {
			const store = storage();
			expect(await loadAnomalyHints(true, now, ask, store)).toEqual([]);
			expect(store.values).toEqual({});
		}
	});

	it('takes the first two hints of a list or of an object holding one, and writes them as lines', () => {
		const list = [hint, { count: 3, cohort_value: 'Urlaub', baseline_mean: 1, page_slugs: [] }, hint];
		expect(anomalyHints(list)).toHaveLength(2);
		expect(anomalyHints({ anomalies: list })).toHaveLength(2);
		expect(anomalyHints('nichts')).toEqual([]);
		const [first, second] = anomalyHints(list);
		expect(first.page).toBe('px');
		expect(second.page).toBeUndefined();
		expect(anomalyText(first, 'de', (n) => `sonst ⌀ ${n}`)).toBe('7× Projekt X (sonst ⌀ 2,5)');
		expect(anomalyText(second, 'en', (n) => `usually avg ${n}`)).toBe('3× Urlaub (usually avg 1)');
	});
});

describe('gap search', () => {
	it.each([
		['{"answer":"x","gaps":["a","b","c","d"]}', ['a', 'b', 'c']],
		['{"answer":"x"}', []],
		['Keine JSON-Antwort', []]
	])('%s gives %j', (answer, gaps) => {
		expect(gapsOf(answer)).toEqual(gaps);
	});
});
