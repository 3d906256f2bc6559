// Behaviour shared by the sheets that lie over a view: one Escape closes the top sheet only, and
// no key reaches the views behind an open sheet.

type Entry = { close: () => void };

// Open sheets, the last one on top.
const open: Entry[] = [];

/** True while any sheet is open: the views behind it take no keys. */
export function sheetOpen(): boolean {
	return open.length > 0;
}

/**
 * For the sheet's outermost element (`use:modalSheet={onClose}`): while it is mounted it is the
 * top sheet until another opens, and Escape closes the top sheet alone, keeping the key from
 * everything behind it.
 */
export function modalSheet(node: HTMLElement, onClose: () => void) {
	const entry: Entry = { close: onClose };
	open.push(entry);
	const keys = (event: KeyboardEvent) => {
		if (event.key !== 'Escape' || open[open.length - 1] !== entry) return;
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
		}
	};
}

// A click handler for the backdrop: a click on the backdrop itself closes, one inside the sheet
// does not.
export function closeOnBackdrop(onClose: () => void): (event: MouseEvent) => void {
	return (event) => {
		if (event.target === event.currentTarget) onClose();
	};
}
