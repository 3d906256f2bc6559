// A page test fails on any warning Svelte gives while it runs (a binding it does not own, a
// state read that loses its reactivity, …): such a warning points at a fault that no assertion
// sees, and once one is let through the next one goes unread in the noise.
import { cleanup } from '@testing-library/svelte';
import { afterEach } from 'vitest';

const warnings: string[] = [];
const warn = console.warn.bind(console);

console.warn = (...args: unknown[]) => {
	const text = args.map(String).join(' ');
	if (text.includes('[svelte]')) warnings.push(text.replace(/%c/g, ''));
	warn(...args);
};

afterEach(() => {
	const given = warnings.splice(0);
	if (given.length === 0) return;
	// A failing hook ends the hooks after it: what the test rendered must not stay for the next.
	cleanup();
	throw new Error(`Svelte warned:\n${given.join('\n')}`);
});
