import { describe, expect, it } from 'vitest';
import { rowWindow, scrollToRow } from './virtualRows';

describe('rowWindow', () => {
	it.each([
		['the top of 5,000 rows', [0, 340, 34, 5000], { first: 0, last: 16, before: 0, after: 4984 * 34 }],
		['further down', [3400, 340, 34, 5000], { first: 94, last: 116, before: 94 * 34, after: 4884 * 34 }],
		['a short list', [0, 340, 34, 3], { first: 0, last: 3, before: 0, after: 0 }],
		['scrolled past the end of a list that shrank', [9000, 340, 34, 10], { first: 10, last: 10, before: 340, after: 0 }],
		['an unmeasured list', [0, 0, 40, 1000], { first: 0, last: 26, before: 0, after: 974 * 40 }]
	] as const)('%s', (_, [top, height, row, count], expected) => {
		expect(rowWindow(top, height, row, count)).toEqual(expected);
	});
});

describe('scrollToRow', () => {
	it.each([
		['a row in view', [5, 0, 340, 34], null],
		['a row above', [2, 200, 340, 34], 68],
		['a row below', [20, 0, 340, 34], 21 * 34 - 340],
		['below, under a header', [9, 0, 340, 34, 34], 10 * 34 - 306]
	] as const)('%s', (_, [index, top, height, row, header], expected) => {
		expect(scrollToRow(index, top, height, row, header)).toBe(expected);
	});
});
