// The one way a page asks the user to confirm something risky: the web engine's own dialog.
// Tests replace it.

export function askConfirm(text: string): boolean {
	return typeof window !== 'undefined' && window.confirm(text);
}
