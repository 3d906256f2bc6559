// Scoring over 10,000 pages, in Node: `npx vitest bench --run src/lib/views/brain` (in ui/).
import { bench, describe } from 'vitest';
import type { PageRow } from '$lib/think';
// The page lists of bench/brain_browser.mjs, so both measure the same pages.
import { benchPages } from '../../../../../bench/brain_pages_fixture.mjs';
import { DuplicateFinder } from './duplicates';

const rows = (kind: 'crowded' | 'varied'): PageRow[] =>
	benchPages(10000, kind).map((row) => ({ ...row, origin: undefined }));
const varied = rows('varied');
const crowded = rows('crowded');

describe('DuplicateFinder over 10,000 pages', () => {
	bench('varied titles', () => {
		DuplicateFinder(varied, new Set());
	});
	bench('crowded titles (groups near 200)', () => {
		DuplicateFinder(crowded, new Set());
	});
});
