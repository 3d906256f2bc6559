import { describe, expect, it } from 'vitest';
import type { HistoryRow } from '$lib/types';
import { HistorySearch } from './historySearch';

const items: HistoryRow[] = Array.from({ length: 500 }, (_, i) => ({
	id: i,
	status: i % 3 === 0 ? 'failed' : 'ok',
	ts: 0,
	name: `Notiz ${i}.md`,
	slug: i % 2 ? `notiz-${i}` : null,
	method: i % 5 ? 'Markdown' : null
}));
const expected = (query: string, status: string) =>
	items.filter(
		(r) =>
			`${r.name} ${r.slug ?? ''} ${r.method ?? ''}`.toLowerCase().includes(query) &&
			(status === 'all' || r.status === status)
	);

describe('HistorySearch', () => {
	it('finds the same records however the query got there', () => {
		const search = new HistorySearch(items);
		// Typed on, typed back, a status chosen in between, a word only the method has.
		const steps: [string, string][] = [
			['n', 'all'],
			['no', 'all'],
			['notiz 1', 'all'],
			['notiz 12', 'all'],
			['notiz 1', 'all'],
			['notiz 1', 'failed'],
			['notiz 12', 'failed'],
			['notiz 12', 'ok'],
			['', 'ok'],
			['mark', 'ok'],
			['notiz-4', 'all']
		];
		for (const [query, status] of steps) {
			expect(search.filter(query, status), `${query} / ${status}`).toEqual(expected(query, status));
		}
		expect(search.filter('', 'all')).toBe(items);
		// A query every record matches shows the list itself; one that drops none, the last list.
		expect(search.filter('.md', 'all')).toBe(items);
		const some = search.filter('notiz 1', 'failed');
		expect(search.filter('notiz 1', 'failed')).toBe(some);
	});

	it('builds the search texts in the background, and at once when a search cannot wait', async () => {
		const search = new HistorySearch(items);
		search.prepare(100);
		expect(search.filter('notiz 49', 'all')).toEqual(expected('notiz 49', 'all'));
		await new Promise((r) => setTimeout(r, 20));
		search.stop();
		expect(search.filter('notiz 4', 'all')).toEqual(expected('notiz 4', 'all'));
	});
});
