// Behaviour shared by the sheets that lie over a view: one Escape closes the top sheet only, and
// no key reaches the views behind an open sheet.

type Entry = { close: () => void };

// Open sheets, the last one on top.
const open: Entry[] = [];

/** True while any sheet is open: the views behind it take no keys. */
export function sheetOpen(): boolean {
	return open.length > 0;
}

const focusable =
	'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

/** The controls Tab reaches inside `node`, in order. */
const tabStops = (node: HTMLElement) => [...node.querySelectorAll<HTMLElement>(focusable)];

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
 * For the sheet's outermost element (`use:modalSheet={onClose}`): while it is mounted it is the
 * top sheet until another opens, and Escape closes the top sheet alone, keeping the key from
 * everything behind it. The keyboard focus stays inside the top sheet until it closes, then goes
 * back to what had it when the sheet opened.
 */
export function modalSheet(node: HTMLElement, onClose: () => void) {
	const entry: Entry = { close: onClose };
	open.push(entry);
	const opener = node.ownerDocument.activeElement;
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
		update(next: () => void) {
			entry.close = next;
		},
		destroy() {
			view.removeEventListener('keydown', keys, true);
			const at = open.indexOf(entry);
			if (at >= 0) open.splice(at, 1);
			// Closing must not leave the focus on the page's body, where no key does anything.
			if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
		}
	};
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
