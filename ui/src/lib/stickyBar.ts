// Bars that stay at an edge of a scrolling area while the rest scrolls under them.

/** The nearest ancestor that scrolls, else the document's scrolling element. */
function scrollingArea(node: HTMLElement): HTMLElement {
	for (let at = node.parentElement; at; at = at.parentElement) {
		if (/auto|scroll/.test(getComputedStyle(at).overflowY)) return at;
	}
	return (document.scrollingElement ?? document.documentElement) as HTMLElement;
}

// Room beside the bar, so that a focused control's ring shows too.
const ringRoom = 6;

/**
 * For a bar sticking to the `edge` of its scrolling area: keeps the area's scroll padding at that
 * edge as high as the bar, so that a control focused or scrolled into view stops clear of the bar
 * instead of underneath it.
 */
export function stickyBar(bar: HTMLElement, edge: 'top' | 'bottom' = 'bottom') {
	const area = scrollingArea(bar);
	const padding = edge === 'top' ? 'scrollPaddingTop' : 'scrollPaddingBottom';
	const fit = () => {
		area.style[padding] = `${bar.offsetHeight + ringRoom}px`;
	};
	fit();
	// The bar grows with what it shows (an error text under the save button, for one).
	const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(fit);
	observer?.observe(bar);
	return {
		destroy() {
			observer?.disconnect();
			area.style[padding] = '';
		}
	};
}
