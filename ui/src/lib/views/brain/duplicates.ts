// Likely duplicate pages of one knowledge base, scored in the page. Pairs are only compared
// inside groups that share a slug base or a (category, title word) key, and large groups are
// skipped, so a common word cannot make the scoring quadratic over the whole list.

import type { PageRow } from '$lib/think';
import { readStored, writeStored } from './browser';
import { typeBucket, type Category } from './typeBucket';

export interface DuplicatePair {
	a: PageRow;
	b: PageRow;
	score: number;
	reasonKey: string;
}

const stopWords = new Set([
	'der',
	'die',
	'das',
	'und',
	'fuer',
	'fur',
	'von',
	'mit',
	'the',
	'and',
	'for',
	'of',
	'a',
	'an',
	'in',
	'im',
	'am',
	'zu',
	'zum',
	'zur'
]);

const largestGroup = 200;
const slugSuffix = /-(?:[0-9]{1,3}|[A-Za-z0-9]{4,6})$/;

export const pairKey = (a: string, b: string) => (a < b ? `${a}::${b}` : `${b}::${a}`);

export function normalizeTitle(title: string): string {
	return title
		.toLowerCase()
		.normalize('NFD')
		.replace(/[\u0300-\u036f]/g, '')
		.replace(/[^a-z0-9\s]/g, ' ')
		.replace(/\s+/g, ' ')
		.trim();
}

export const slugBase = (slug: string) => slug.replace(slugSuffix, '');

interface Scored {
	row: PageRow;
	category: Category;
	title: string;
	tokens: Set<string>;
	base: string;
}

function prepare(row: PageRow): Scored {
	const title = normalizeTitle(row.title);
	const tokens = new Set(
		title.split(' ').filter((word) => word.length > 1 && !stopWords.has(word))
	);
	return { row, category: typeBucket(row.type), title, tokens, base: slugBase(row.slug) };
}

function jaccard(a: Set<string>, b: Set<string>): number {
	if (a.size === 0 || b.size === 0) return 0;
	let shared = 0;
	for (const token of a) if (b.has(token)) shared++;
	return shared / (a.size + b.size - shared);
}

function score(x: Scored, y: Scored): { score: number; reasonKey: string } | null {
	if (x.base === y.base && x.base.length >= 4) return { score: 0.95, reasonKey: 'dedup.reasonSlug' };
	if (
		x.title.length >= 6 &&
		y.title.length >= 6 &&
		(x.title.startsWith(y.title) || y.title.startsWith(x.title))
	) {
		return { score: 0.85, reasonKey: 'dedup.reasonContains' };
	}
	if (x.tokens.size < 2 || y.tokens.size < 2) return null;
	const index = jaccard(x.tokens, y.tokens);
	return index >= 0.66 ? { score: index, reasonKey: 'dedup.reasonTokens' } : null;
}

export function DuplicateFinder(
	rows: readonly PageRow[],
	dismissed: ReadonlySet<string>,
	limit = 50
): DuplicatePair[] {
	const groups = new Map<string, Scored[]>();
	const join = (key: string, entry: Scored) => {
		const group = groups.get(key);
		if (group) group.push(entry);
		else groups.set(key, [entry]);
	};
	for (const row of rows) {
		if (!row.slug || !row.title) continue;
		const entry = prepare(row);
		join(`s:${entry.base}`, entry);
		for (const token of entry.tokens) join(`${entry.category}:${token}`, entry);
	}

	const recorded = new Set<string>();
	const pairs: DuplicatePair[] = [];
	for (const group of groups.values()) {
		if (group.length < 2 || group.length > largestGroup) continue;
		for (let i = 0; i < group.length; i++) {
			for (let j = i + 1; j < group.length; j++) {
				const x = group[i];
				const y = group[j];
				if (x.row.slug === y.row.slug) continue;
				const key = pairKey(x.row.slug, y.row.slug);
				if (recorded.has(key) || dismissed.has(key) || x.category !== y.category) continue;
				const found = score(x, y);
				if (!found) continue;
				recorded.add(key);
				pairs.push({ a: x.row, b: y.row, ...found });
			}
		}
	}
	// Array.prototype.sort is stable, so equal scores keep the order they were found in.
	return pairs.sort((p, q) => q.score - p.score).slice(0, limit);
}

// ---- Dismissed pairs, per knowledge base

export const dismissedStorageKey = (place: string) => `parloom-dedup-dismissed:${place}`;

export function readDismissed(place: string): Set<string> {
	try {
		const stored: unknown = JSON.parse(readStored(dismissedStorageKey(place)) ?? '[]');
		return new Set(Array.isArray(stored) ? stored.filter((key) => typeof key === 'string') : []);
	} catch {
		return new Set();
	}
}

export function writeDismissed(place: string, dismissed: ReadonlySet<string>): void {
	writeStored(dismissedStorageKey(place), JSON.stringify([...dismissed]));
}
