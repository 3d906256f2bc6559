// Which keys belong to the focused control rather than to the view around it.

/** A field the user types into, where Enter and Escape belong to the field. */
export function isTextField(target: EventTarget | null): boolean {
	if (!(target instanceof Element)) return false;
	if (target.closest('textarea, [contenteditable]:not([contenteditable="false"])')) return true;
	if (!(target instanceof HTMLInputElement)) return false;
	return !['button', 'checkbox', 'color', 'file', 'image', 'radio', 'range', 'reset', 'submit'].includes(
		target.type
	);
}
