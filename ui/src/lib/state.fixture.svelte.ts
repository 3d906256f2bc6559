// For page tests: a fixture that stands for the state a page hands to its parts, made reactive
// state as the page's own is (runes compile only in `.svelte.ts` files). Use the object returned:
// changes go to it, not to the one given.
export function pageState<T extends object>(value: T): T {
	const state = $state(value);
	return state;
}
