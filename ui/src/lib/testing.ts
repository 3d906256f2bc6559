// For page tests: lets promise chains and the renders they cause settle. Needs no timers, so it
// works with fake ones too.
import { act } from '@testing-library/svelte';

export const settle = (rounds = 30) =>
	act(async () => {
		for (let i = 0; i < rounds; i++) await Promise.resolve();
	});

/**
 * The serious and critical accessibility violations axe-core finds in what is rendered, each as
 * "rule: element". Colour contrast is left to the end-to-end tests: jsdom draws nothing.
 */
export async function accessibilityViolations(root: Element = document.body): Promise<string[]> {
	const { default: axe } = await import('axe-core');
	const { violations } = await axe.run(root, {
		rules: { 'color-contrast': { enabled: false } },
		resultTypes: ['violations']
	});
	return violations
		.filter((rule) => rule.impact === 'serious' || rule.impact === 'critical')
		.flatMap((rule) => rule.nodes.map((node) => `${rule.id}: ${node.target.join(' ')}`));
}
