// Likely duplicate pages of one knowledge base, scored in the page. Pairs are only compared
// inside groups that share a slug base or a (category, title word) key, and large groups are
// skipped, so a common word cannot make the scoring quadratic over the whole list.

import type { PageRow } from '$lib/think';
import { readStored, writeStored } from '$lib/storage';
import { categoryOrder, typeBucket, type Category } from './typeBucket';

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

const nonAscii = /[^\x00-\x7f]/;

export function normalizeTitle(title: string): string {
	const lower = title.toLowerCase();
	// Decomposing is the costly step, and plain ASCII has nothing to decompose.
	const plain = nonAscii.test(lower) ? lower.normalize('NFD').replace(/[\u0300-\u036f]/g, '') : lower;
	// Every run of characters outside a-z and 0-9 (white space among them) becomes one blank.
	return plain.replace(/[^a-z0-9]+/g, ' ').trim();
}

export const slugBase = (slug: string) => slug.replace(slugSuffix, '');

interface Scored {
	index: number;
	row: PageRow;
	slug: string;
	category: Category;
	title: string;
	/** The title's tokens as numbers, ascending; a number stands for one word. */
	tokens: number[];
	base: string;
	/** The slug base as a number: equal bases, equal numbers. */
	baseId: number;
}

/** Hands out one number per distinct text, for cheap comparisons in the pair loop. */
function interner() {
	const ids = new Map<string, number>();
	return (text: string) => {
		let id = ids.get(text);
		if (id === undefined) {
			id = ids.size;
			ids.set(text, id);
		}
		return id;
	};
}

function tokensOf(title: string): string[] {
	const words = title.split(' ').filter((word) => word.length > 1 && !stopWords.has(word));
	return [...new Set(words)];
}

const tokenThreshold = 0.66;

function shared(a: number[], b: number[]): number {
	let count = 0;
	for (let i = 0, j = 0; i < a.length && j < b.length; ) {
		if (a[i] === b[j]) {
			count++;
			i++;
			j++;
		} else if (a[i] < b[j]) i++;
		else j++;
	}
	return count;
}

function startsEither(x: string, y: string): boolean {
	return x.length >= y.length ? x.startsWith(y) : y.startsWith(x);
}

const sameSlugBase = (x: Scored, y: Scored) => x.baseId === y.baseId && x.base.length >= 4;
const oneStartsTheOther = (x: Scored, y: Scored) =>
	x.title.length >= 6 &&
	y.title.length >= 6 &&
	x.title.charCodeAt(0) === y.title.charCodeAt(0) &&
	startsEither(x.title, y.title);

/** The pair's score by the first rule that applies, 0 when none does; no allocation per pair. */
function score(x: Scored, y: Scored): number {
	if (sameSlugBase(x, y)) return 0.95;
	if (oneStartsTheOther(x, y)) return 0.85;
	const a = x.tokens.length;
	const b = y.tokens.length;
	// The index can be no larger than the smaller set over the larger one.
	if (a < 2 || b < 2 || (a < b ? a / b : b / a) < tokenThreshold) return 0;
	const common = shared(x.tokens, y.tokens);
	const index = common / (a + b - common);
	return index >= tokenThreshold ? index : 0;
}

/** The reason of a pair that scored, by the same rules in the same order. */
function reasonOf(x: Scored, y: Scored): string {
	if (sameSlugBase(x, y)) return 'dedup.reasonSlug';
	if (oneStartsTheOther(x, y)) return 'dedup.reasonContains';
	return 'dedup.reasonTokens';
}

export function DuplicateFinder(
	rows: readonly PageRow[],
	dismissed: ReadonlySet<string>,
	limit = 50
): DuplicatePair[] {
	// Group keys as numbers, one map in the order keys are first met: even numbers for the slug
	// base ("s:" + base), odd ones for a (category, word) pair (category + ":" + word).
	const groups = new Map<number, Scored[]>();
	const join = (key: number, entry: Scored) => {
		const group = groups.get(key);
		if (group) group.push(entry);
		else groups.set(key, [entry]);
	};
	const word = interner();
	const baseNumber = interner();
	const categoryNumber = new Map(categoryOrder.map((category, i) => [category, i]));
	const bucketOf = new Map<unknown, Category>();
	let count = 0;
	for (const row of rows) {
		if (!row.slug || !row.title) continue;
		const title = normalizeTitle(row.title);
		const tokens = tokensOf(title).map(word);
		const base = slugBase(row.slug);
		let category = bucketOf.get(row.type);
		if (category === undefined) {
			category = typeBucket(row.type);
			bucketOf.set(row.type, category);
		}
		const entry: Scored = {
			index: count++,
			row,
			slug: row.slug,
			category,
			title,
			tokens: tokens.slice().sort((p, q) => p - q),
			base,
			baseId: baseNumber(base)
		};
		join(entry.baseId * 2, entry);
		const shift = categoryNumber.get(category) ?? 0;
		for (const token of tokens) join((token * categoryOrder.length + shift) * 2 + 1, entry);
	}

	// Scoring is cheap and the same in every group, so a pair is scored before the checks that
	// need its keys; only scored pairs are remembered (by row numbers).
	const recorded = new Set<number>();
	const pairs: DuplicatePair[] = [];
	for (const group of groups.values()) {
		if (group.length < 2 || group.length > largestGroup) continue;
		for (let i = 0; i < group.length; i++) {
			const x = group[i];
			for (let j = i + 1; j < group.length; j++) {
				const y = group[j];
				if (x.category !== y.category || x.slug === y.slug) continue;
				const found = score(x, y);
				if (found === 0) continue;
				const id = x.index < y.index ? x.index * count + y.index : y.index * count + x.index;
				if (recorded.has(id)) continue;
				if (dismissed.size > 0 && dismissed.has(pairKey(x.slug, y.slug))) continue;
				recorded.add(id);
				pairs.push({ a: x.row, b: y.row, score: found, reasonKey: reasonOf(x, y) });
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
