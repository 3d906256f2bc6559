// Number fields of the settings page. An emptied field is null, which the backend refuses, so
// the user sees the failure instead of a silently stored default.

export function numberFrom(input: HTMLInputElement): number | null {
	return input.value.trim() === '' ? null : Number(input.value);
}
