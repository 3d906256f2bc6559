// The link neighbourhood of one page as a radial drawing: who its neighbours are and where
// each one is drawn.

import { relationEntries, type Relation } from './browser';

export const viewBox = { width: 760, height: 500 };
export const centre = { x: 380, y: 240 };
export const radii = { x: 300, y: 185 };
export const maxNeighbours = 18;
export const circleRadius = { centre: 17, neighbour: 11 };

export interface Neighbour extends Relation {
	dir: 'out' | 'in' | 'both';
}

/** The first 18 neighbours (links first, then backlinks) and how many are left out. */
export function graphNeighbours(
	answer: unknown,
	centreSlug: string
): { neighbours: Neighbour[]; more: number } {
	const bySlug = new Map<string, Neighbour>();
	for (const link of relationEntries(answer, 'links')) {
		// A repeated slug replaces the earlier entry but keeps its place.
		bySlug.set(link.slug, { ...link, dir: 'out' });
	}
	for (const backlink of relationEntries(answer, 'backlinks')) {
		const known = bySlug.get(backlink.slug);
		if (known) known.dir = 'both';
		else bySlug.set(backlink.slug, { ...backlink, dir: 'in' });
	}
	bySlug.delete(centreSlug);
	const all = [...bySlug.values()];
	return { neighbours: all.slice(0, maxNeighbours), more: Math.max(0, all.length - maxNeighbours) };
}

/** Where neighbour i of n sits, and whether its label goes below the circle. */
export function neighbourPosition(i: number, n: number) {
	const angle = -Math.PI / 2 + (2 * Math.PI * i) / Math.max(1, n);
	const x = centre.x + radii.x * Math.cos(angle);
	const y = centre.y + radii.y * Math.sin(angle);
	const below = y > centre.y + 40;
	return { x, y, labelY: below ? y + 30 : y - 19 };
}

export function cutLabel(title: string): string {
	const chars = Array.from(title);
	return chars.length > 26 ? `${chars.slice(0, 25).join('')}…` : title;
}
