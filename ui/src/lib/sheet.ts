// Behaviour shared by the sheets that lie over a view: one Escape closes the top sheet only, and
// no key reaches the views behind an open sheet.

import { tabStopSelector } from './focusable';

type Entry = { close: () => void };

// Open sheets, the last one on top.
const open: Entry[] = [];

/** True while any sheet is open: the views behind it take no keys. */
export function sheetOpen(): boolean {
	return open.length > 0;
}

/** The controls Tab reaches inside `node`, in order. */
const tabStops = (node: HTMLElement) => [...node.querySelectorAll<HTMLElement>(tabStopSelector)];

/** Tab and Shift+Tab go round the controls of `node` and never leave it. */
function keepTabInside(node: HTMLElement, event: KeyboardEvent) {
	const stops = tabStops(node);
	// The sheet itself or anything else that is no stop counts as before the first one.
	const at = stops.indexOf(node.ownerDocument.activeElement as HTMLElement);
	const next = event.shiftKey ? (at <= 0 ? stops.length - 1 : null) : at === stops.length - 1 || at === -1 ? 0 : null;
	if (stops.length > 0 && next === null) return;
	event.preventDefault();
	stops[next ?? 0]?.focus();
}

/**
 * For a menu's outermost element (`onkeydown={arrowsMoveFocus}`): the arrow keys move the focus
 * to the next or the previous of its controls, round past either end, and Home and End to the
 * first and the last.
 */
export function arrowsMoveFocus(event: KeyboardEvent) {
	const node = event.currentTarget as HTMLElement;
	const stops = tabStops(node);
	const step = ({ ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 } as Record<string, number>)[event.key];
	const at = stops.indexOf(node.ownerDocument.activeElement as HTMLElement);
	let next: number;
	if (event.key === 'Home') next = 0;
	else if (event.key === 'End') next = stops.length - 1;
	else if (step === undefined) return;
	else if (at < 0) next = step > 0 ? 0 : stops.length - 1;
	else next = (at + step + stops.length) % stops.length;
	event.preventDefault();
	stops[next]?.focus();
}

/** What a sheet is given: how it closes, and what had the focus before anything of it took it. */
export interface ModalSheet {
	onClose: () => void;
	opener: Element | null;
}

const nothingFocused = (document: Document) =>
	document.activeElement === null || document.activeElement === document.body;

/**
 * Puts the focus back on `opener`, the sheet being gone. An opener that is disabled for the
 * moment (its page is being read again after a save) takes it once it is enabled again, unless
 * the focus went elsewhere meanwhile.
 */
function giveFocusBack(opener: Element | null) {
	if (!(opener instanceof HTMLElement) || !opener.isConnected) return;
	if (!opener.matches(':disabled')) {
		opener.focus();
		return;
	}
	const document = opener.ownerDocument;
	const watch = new MutationObserver(() => {
		if (!opener.isConnected || !nothingFocused(document)) watch.disconnect();
		else if (!opener.matches(':disabled')) {
			watch.disconnect();
			opener.focus();
		}
	});
	watch.observe(opener, { attributes: true, attributeFilter: ['disabled'] });
}

/**
 * For the sheet's outermost element (`use:modalSheet={{ onClose, opener }}`): while it is mounted
 * it is the top sheet until another opens, and Escape closes the top sheet alone, keeping the key
 * from everything behind it. The keyboard focus stays inside the top sheet until it closes, then
 * goes back to `opener`. The sheet's component notes the opener as it starts, since a control of
 * the sheet may take the focus before this runs.
 */
export function modalSheet(node: HTMLElement, { onClose, opener }: ModalSheet) {
	const entry: Entry = { close: onClose };
	open.push(entry);
	const keys = (event: KeyboardEvent) => {
		if (open[open.length - 1] !== entry) return;
		if (event.key === 'Tab') {
			keepTabInside(node, event);
			return;
		}
		if (event.key !== 'Escape') return;
		event.preventDefault();
		event.stopPropagation();
		entry.close();
	};
	const view = node.ownerDocument.defaultView ?? window;
	view.addEventListener('keydown', keys, true);
	return {
		update(next: ModalSheet) {
			entry.close = next.onClose;
		},
		destroy() {
			view.removeEventListener('keydown', keys, true);
			const at = open.indexOf(entry);
			if (at >= 0) open.splice(at, 1);
			// Closing must not leave the focus on the page's body, where no key does anything.
			giveFocusBack(opener);
		}
	};
}

/**
 * Gives `element` the focus when nothing has it, or only a control inside `replaced`, a part of
 * the page that now shows something else (a note opened in place of another): the control that
 * had it went away, or stands for what is gone, and the page body takes no keys.
 */
export function focusWhenLost(element: HTMLElement | null | undefined, replaced?: Element | null) {
	if (!element) return;
	const document = element.ownerDocument;
	if (nothingFocused(document) || replaced?.contains(document.activeElement)) element.focus();
}

/** For a confirmation's main button (`{@attach takeFocus}`): shown, it has the focus, so Enter confirms. */
export function takeFocus(element: HTMLElement) {
	element.focus();
}

// A click handler for the backdrop: a click on the backdrop itself closes, one inside the sheet
// does not.
export function closeOnBackdrop(onClose: () => void): (event: MouseEvent) => void {
	return (event) => {
		if (event.target === event.currentTarget) onClose();
	};
}
