import { afterEach, describe, expect, it } from 'vitest';
import type { PageRow } from '$lib/think';
import {
	DuplicateFinder,
	normalizeTitle,
	pairKey,
	readDismissed,
	slugBase,
	writeDismissed
} from './duplicates';

const row = (slug: string, title: string, type = 'note'): PageRow => ({
	slug,
	title,
	type,
	updated_at: undefined,
	tags: [],
	origin: undefined
});

const found = (rows: PageRow[], dismissed: Set<string> = new Set(), limit?: number) =>
	DuplicateFinder(rows, dismissed, limit).map((p) => [p.a.slug, p.b.slug, p.score, p.reasonKey]);

afterEach(() => localStorage.clear());

describe('parts of the score', () => {
	it.each([
		['Über die Brücke – Café', 'uber die brucke cafe'],
		['  A&B\tC  ', 'a b c'],
		['Ärger', 'arger']
	])('normalises %j to %j', (title, normal) => expect(normalizeTitle(title)).toBe(normal));

	it.each([
		['meeting-12', 'meeting'],
		['meeting-1234', 'meeting'],
		['anna-a1b2c3', 'anna'],
		['anna-a1b2c3d', 'anna-a1b2c3d'],
		['notiz', 'notiz'],
		['meeting-notes', 'meeting'] // the rule strips real words too
	])('slug base of %s is %s', (slug, base) => expect(slugBase(slug)).toBe(base));

	it('sorts the slugs of a pair key', () => {
		expect(pairKey('b', 'a')).toBe('a::b');
		expect(pairKey('a', 'b')).toBe('a::b');
	});
});

describe('DuplicateFinder', () => {
	it('scores slugs that differ by a trailing number 0.95', () => {
		expect(found([row('reisebericht', 'Porto'), row('reisebericht-2', 'Flug')])).toEqual([
			['reisebericht', 'reisebericht-2', 0.95, 'dedup.reasonSlug']
		]);
	});

	it('needs a slug base of four characters', () => {
		expect(found([row('abc', 'X eins'), row('abc-1', 'Y zwei')])).toEqual([]);
	});

	it('scores a title that starts with the other 0.85', () => {
		expect(found([row('a', 'Projekt Atlas'), row('b', 'Projekt Atlas Zeitplan')])).toEqual([
			['a', 'b', 0.85, 'dedup.reasonContains']
		]);
	});

	it('pairs equal five-letter titles only through a common slug base', () => {
		expect(found([row('x1', 'Anna!'), row('y1', 'anna')])).toEqual([]);
		expect(found([row('anna-1', 'Anna'), row('anna-2', 'Anna')])).toEqual([
			['anna-1', 'anna-2', 0.95, 'dedup.reasonSlug']
		]);
	});

	it('never pairs pages of different categories', () => {
		expect(found([row('anna', 'Anna Beispiel', 'person'), row('anna-2', 'Anna Beispiel', 'note')])).toEqual([]);
	});

	it('takes the Jaccard index from 0.66 on, with two tokens on each side', () => {
		// 2 of 3 tokens shared: 0.667.
		const [pair] = DuplicateFinder([row('a', 'Rot Grün Blau'), row('b', 'Blau Grün')], new Set());
		expect(pair.reasonKey).toBe('dedup.reasonTokens');
		expect(pair.score).toBeCloseTo(2 / 3);
		// 3 of 5: 0.6, too little; one token each: nothing.
		expect(found([row('a', 'eins zwei drei vier'), row('b', 'eins zwei drei fuenf')])).toEqual([]);
		expect(found([row('a', 'Hund'), row('b', 'der Hund')])).toEqual([]);
	});

	it('drops stop words and one-letter words from the tokens', () => {
		expect(found([row('a', 'Bericht für das Team x'), row('b', 'das Team, der Bericht')])).toEqual([
			['a', 'b', 1, 'dedup.reasonTokens']
		]);
	});

	it('skips a dismissed pair', () => {
		const rows = [row('reisebericht', 'Porto'), row('reisebericht-2', 'Flug')];
		expect(found(rows, new Set(['reisebericht::reisebericht-2']))).toEqual([]);
	});

	it('does not pair 250 pages through the words they share, but does pair 200', () => {
		const same = (n: number) => Array.from({ length: n }, (_, i) => row(`p${i}`, 'Protokoll Sitzung'));
		expect(found(same(250))).toEqual([]);
		expect(found(same(200))).toHaveLength(50);
	});

	it('orders by score, keeps the found order among equals, and cuts at the limit', () => {
		const rows = [
			row('kunde-a', 'Alpha Beta Gamma'),
			row('kunde-b', 'Gamma Beta Alpha Delta'),
			row('kunde-c-1', 'eins'),
			row('kunde-c-2', 'zwei'),
			row('plan', 'Wochenplan Team'),
			row('plan2', 'Wochenplan Team Nord')
		];
		expect(found(rows)).toEqual([
			['kunde-c-1', 'kunde-c-2', 0.95, 'dedup.reasonSlug'],
			['plan', 'plan2', 0.85, 'dedup.reasonContains'],
			['kunde-a', 'kunde-b', 0.75, 'dedup.reasonTokens']
		]);
		expect(found(rows, new Set(), 2)).toHaveLength(2);
		const many = Array.from({ length: 60 }, (_, i) => [row(`s${i}-1`, 'x'), row(`s${i}-2`, 'y')]).flat();
		expect(DuplicateFinder(many.map((r, i) => ({ ...r, slug: `seite${i >> 1}-${i & 1}` })), new Set())).toHaveLength(50);
	});

	it('skips rows without slug or title and pairs of one slug', () => {
		expect(found([row('', 'Anna Beispiel'), row('anna', ''), row('anna', 'Anna')])).toEqual([]);
	});
});

describe('dismissed pairs', () => {
	it('are kept per knowledge base', () => {
		writeDismissed('team', new Set(['a::b']));
		expect([...readDismissed('team')]).toEqual(['a::b']);
		expect([...readDismissed('privat')]).toEqual([]);
		expect(localStorage.getItem('parloom-dedup-dismissed:team')).toBe('["a::b"]');
	});

	it.each(['{kaputt', '{"a":1}', '[1,"a::b"]'])('read %s as what it can', (stored) => {
		localStorage.setItem('parloom-dedup-dismissed:team', stored);
		expect([...readDismissed('team')]).toEqual(stored === '[1,"a::b"]' ? ['a::b'] : []);
	});
});
