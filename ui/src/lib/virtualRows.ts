// Long lists render only the rows in view (and a few around them); spacers above and below keep
// the scroll height of the whole list.

export interface RowWindow {
	first: number;
	last: number;
	before: number;
	after: number;
}

// Before the list has been laid out its height reads 0; a screenful is assumed meanwhile.
const unmeasuredHeight = 800;

export function rowWindow(
	scrollTop: number,
	viewportHeight: number,
	rowHeight: number,
	count: number,
	overscan = 6
): RowWindow {
	const height = viewportHeight > 0 ? viewportHeight : unmeasuredHeight;
	const first = Math.min(count, Math.max(0, Math.floor(scrollTop / rowHeight) - overscan));
	const last = Math.min(count, Math.ceil((scrollTop + height) / rowHeight) + overscan);
	return { first, last, before: first * rowHeight, after: (count - last) * rowHeight };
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
