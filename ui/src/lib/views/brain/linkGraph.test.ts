import { describe, expect, it } from 'vitest';
import { cutLabel, graphNeighbours, neighbourPosition } from './linkGraph';

const pages = (n: number, prefix: string) =>
	Array.from({ length: n }, (_, i) => ({ slug: `${prefix}${i}`, title: `Seite ${i}` }));

describe('graphNeighbours', () => {
	it('draws 18 of 25 and counts the other 7', () => {
		const { neighbours, more } = graphNeighbours({ links: pages(25, 'p'), backlinks: [] }, 'c');
		expect(neighbours.map((n) => n.slug)).toEqual(pages(18, 'p').map((p) => p.slug));
		expect(more).toBe(7);
	});

	it('takes links first, marks a page in both directions once as "both", drops the centre', () => {
		const answer = {
			links: { items: [{ to: 'b', to_title: 'B' }, { slug: 'c' }, { slug: 'a', title: 'A' }] },
			backlinks: [{ from: 'a' }, { source: 'd', name: 'D' }, { slug: 'c' }, { title: 'ohne' }]
		};
		expect(graphNeighbours(answer, 'c')).toEqual({
			neighbours: [
				{ slug: 'b', title: 'B', type: undefined, dir: 'out' },
				{ slug: 'a', title: 'A', type: undefined, dir: 'both' },
				{ slug: 'd', title: 'D', type: undefined, dir: 'in' }
			],
			more: 0
		});
	});

	it('lets a repeated link replace the earlier one', () => {
		const answer = { links: [{ slug: 'x', title: 'alt' }, { slug: 'x', title: 'neu', type: 'person' }] };
		expect(graphNeighbours(answer, 'c').neighbours).toEqual([
			{ slug: 'x', title: 'neu', type: 'person', dir: 'out' }
		]);
	});

	it('reads nothing from an answer of another shape', () => {
		expect(graphNeighbours(null, 'c')).toEqual({ neighbours: [], more: 0 });
		expect(graphNeighbours({ links: 'x', backlinks: { pages: null } }, 'c').neighbours).toEqual([]);
	});
});

describe('neighbourPosition', () => {
	const round = ({ x, y, labelY }: { x: number; y: number; labelY: number }) =>
		[x, y, labelY].map((v) => Math.round(v * 10) / 10);

	it.each([
		[1, [[380, 55, 36]]],
		[
			4,
			[
				[380, 55, 36],
				[680, 240, 221],
				[380, 425, 455],
				[80, 240, 221]
			]
		]
	])('places %i neighbours on the ellipse, labels below only well under the centre', (n, expected) => {
		expect(Array.from({ length: n }, (_, i) => round(neighbourPosition(i, n)))).toEqual(expected);
	});

	it('spreads 18 neighbours evenly from the top, clockwise', () => {
		const points = Array.from({ length: 18 }, (_, i) => neighbourPosition(i, 18));
		expect(round(points[0])).toEqual([380, 55, 36]);
		expect(round(points[9])).toEqual([380, 425, 455]);
		// 20° apart: the second one lies to the right of the first, above the centre.
		expect(points[1].x).toBeCloseTo(380 + 300 * Math.sin(Math.PI / 9));
		expect(points[1].labelY).toBeCloseTo(points[1].y - 19);
		// 60 % of the way down the right side: more than 40 below the centre, label below.
		expect(points[6].y - 240).toBeGreaterThan(40);
		expect(points[6].labelY).toBeCloseTo(points[6].y + 30);
	});
});

describe('cutLabel', () => {
	it.each([
		['x'.repeat(26), 'x'.repeat(26)],
		['x'.repeat(27), `${'x'.repeat(25)}…`],
		['ä'.repeat(30), `${'ä'.repeat(25)}…`]
	])('%s', (title, shown) => expect(cutLabel(title)).toBe(shown));
});
