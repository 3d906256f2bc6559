// Closing behaviour shared by the sheets that lie over a view.

// A key handler that closes on Escape and keeps the key from everything behind the sheet.
export function closeOnEscape(onClose: () => void): (event: KeyboardEvent) => void {
	return (event) => {
		if (event.key !== 'Escape') return;
		event.preventDefault();
		event.stopPropagation();
		onClose();
	};
}

// A click handler for the backdrop: a click on the backdrop itself closes, one inside the sheet
// does not.
export function closeOnBackdrop(onClose: () => void): (event: MouseEvent) => void {
	return (event) => {
		if (event.target === event.currentTarget) onClose();
	};
}
