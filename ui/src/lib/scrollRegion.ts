// A region that scrolls and holds nothing the keyboard can reach (an answer, a note's text, a
// log) would scroll only under a mouse: while its content overflows it, Tab stops on it, and the
// arrow, page, Home and End keys then scroll it as the web engine scrolls a focused region. One
// that holds a control needs no stop of its own: with the control focused, the same keys scroll
// the region around it.

import { tabStopSelector } from './focusable';

const overflows = (region: HTMLElement) =>
	region.scrollHeight > region.clientHeight + 1 || region.scrollWidth > region.clientWidth + 1;

const holdsTabStop = (region: HTMLElement) => region.querySelector(tabStopSelector) !== null;

function markReachable(region: HTMLElement) {
	if (overflows(region) && !holdsTabStop(region)) {
		if (region.tabIndex !== 0) region.tabIndex = 0;
	} else if (region.hasAttribute('tabindex') && region.ownerDocument.activeElement !== region) {
		// A region that has the focus keeps its stop until the focus leaves: the focus is never
		// taken from under the user's keys.
		region.removeAttribute('tabindex');
	}
}

/** Keeps the regions `regions` gives reachable while they overflow, as `root` changes size or content. */
function reachWhileOverflowing(root: HTMLElement, regions: () => Iterable<HTMLElement>) {
	const update = () => {
		for (const region of regions()) markReachable(region);
	};
	update();
	const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(update) : null;
	resized?.observe(root);
	const changed = new MutationObserver(update);
	changed.observe(root, { childList: true, subtree: true, characterData: true });
	root.addEventListener('focusout', update);
	return () => {
		resized?.disconnect();
		changed.disconnect();
		root.removeEventListener('focusout', update);
	};
}

/** For a region that scrolls (`{@attach keyboardScrollable}`). */
export function keyboardScrollable(region: HTMLElement) {
	return reachWhileOverflowing(region, () => [region]);
}

/** For content whose parts matching `selector` scroll on their own, such as a note's code blocks. */
export function keyboardScrollableWithin(selector: string) {
	return (root: HTMLElement) => reachWhileOverflowing(root, () => root.querySelectorAll<HTMLElement>(selector));
}
