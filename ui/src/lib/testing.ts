// For page tests: lets promise chains and the renders they cause settle. Needs no timers, so it
// works with fake ones too.
import { act } from '@testing-library/svelte';

export const settle = (rounds = 30) =>
	act(async () => {
		for (let i = 0; i < rounds; i++) await Promise.resolve();
	});
