import { describe, expect, it } from 'vitest';
import { formatCombo, platformCombo, shortcutGroups } from './shortcuts';

describe('formatCombo', () => {
	it.each([
		['ctrl+alt+c', '⌃ ⌥ C'],
		['Cmd + Shift + k', '⌘ ⇧ K'],
		['command+option+space', '⌘ ⌥ SPACE'],
		['META+Control+x', '⌘ ⌃ X']
	])('%s → %s', (combo, glyphs) => {
		expect(formatCombo(combo)).toBe(glyphs);
	});
});

describe('platformCombo', () => {
	it.each([
		['⌃ ⌥ C', 'macos', '⌃ ⌥ C'],
		['⌃ ⌥ C', 'linux', 'Strg Alt C'],
		['⌘ ⇧ K', 'windows', 'Strg Umschalt K'],
		['⌥ Space', 'other', 'Alt Space'],
		['↑ ↓', 'linux', '↑ ↓'],
		['Esc', 'linux', 'Esc']
	] as const)('%s on %s → %s', (combo, platform, shown) => {
		expect(platformCombo(combo, platform)).toBe(shown);
	});
});

describe('shortcutGroups', () => {
	const contexts = (view: string, chip: string | null) =>
		shortcutGroups(view, chip).map((group) => [group.context, group.rows.length]);

	it.each([
		['session', null, [['global', 4], ['session', 2]]],
		['brain', '⌃ ⌥ C', [['global', 5], ['brain', 4]]],
		['history', null, [['global', 4]]],
		['settings', null, [['global', 4]]]
	])('view %s with chip %j', (view, chip, expected) => {
		expect(contexts(view, chip)).toEqual(expected);
	});

	it('puts the context chip last in the global group', () => {
		const [global] = shortcutGroups('history', '⌃ ⌥ C');
		expect(global.rows.at(-1)).toEqual(['⌃ ⌥ C', 'shortcuts.contextChip']);
	});
});
