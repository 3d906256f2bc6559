// Long lists that scroll in a box of their own (a table, a sidebar list) render only the rows in
// view and a few around them; spacers above and below keep the scroll height of the whole list.

import { windowRange } from './windowRange';

export interface ScrolledRows {
	first: number;
	last: number;
	before: number;
	after: number;
}

// Before the list has been laid out its height reads 0; a screenful is assumed meanwhile.
const unmeasuredHeight = 800;

/** The rows of a list that scrolls itself (by `scrollTop`), and the spacers around them. */
export function rowWindow(
	scrollTop: number,
	viewportHeight: number,
	rowHeight: number,
	count: number,
	overscan = 6
): ScrolledRows {
	const height = viewportHeight > 0 ? viewportHeight : unmeasuredHeight;
	const { start, end } = windowRange(count, rowHeight, -scrollTop, height, overscan);
	return { first: start, last: end, before: start * rowHeight, after: (count - end) * rowHeight };
}

/** The scroll position that brings row `index` into view, or null when it is in view already. */
export function scrollToRow(
	index: number,
	scrollTop: number,
	viewportHeight: number,
	rowHeight: number,
	headerHeight = 0
): number | null {
	const top = index * rowHeight;
	const visible = Math.max(rowHeight, viewportHeight - headerHeight);
	if (top < scrollTop) return top;
	if (top + rowHeight > scrollTop + visible) return top + rowHeight - visible;
	return null;
}
