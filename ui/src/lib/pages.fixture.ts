// Helpers for page tests: letting a page settle, and typing into its fields. Test code only.

import { act, fireEvent } from '@testing-library/svelte';

/**
 * Lets the page's promise chains and the renders they cause settle; needs no timers, so it works
 * with fake ones too.
 */
export const settle = () =>
	act(async () => {
		for (let i = 0; i < 20; i++) await Promise.resolve();
	});

/** Typing into `field`, and key presses that start there and reach the window. */
export function keyboardOn(field: Element) {
	return {
		type: async (text: string) => {
			await fireEvent.input(field, { target: { value: text } });
		},
		/** False when the page suppressed the key's default action. */
		press: async (init: KeyboardEventInit) => {
			const kept = await fireEvent.keyDown(field, init);
			await settle();
			return kept;
		}
	};
}
