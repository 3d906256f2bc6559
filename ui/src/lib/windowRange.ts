// Which rows of a long list of equal-height rows are in view, so that only those are rendered.

export interface RowWindow {
	start: number;
	end: number; // one past the last row
}

/**
 * The rows that meet the visible part of the list, plus `overscan` rows on either side.
 * `offset` is the list's top edge relative to the top of the visible area (negative once the list
 * has scrolled up past it), `viewport` the visible area's height, both in pixels.
 */
export function windowRange(
	count: number,
	rowHeight: number,
	offset: number,
	viewport: number,
	overscan: number
): RowWindow {
	if (count === 0 || rowHeight <= 0) return { start: 0, end: 0 };
	const first = Math.floor(-offset / rowHeight);
	const last = Math.ceil((viewport - offset) / rowHeight);
	const start = Math.min(count, Math.max(0, first - overscan));
	const end = Math.max(start, Math.min(count, last + overscan));
	return { start, end };
}

/** The nearest ancestor that scrolls its content; the document's scroller when there is none. */
export function scrollParent(element: HTMLElement): HTMLElement {
	for (let node = element.parentElement; node; node = node.parentElement) {
		const { overflowY } = getComputedStyle(node);
		if (overflowY === 'auto' || overflowY === 'scroll') return node;
	}
	return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}
