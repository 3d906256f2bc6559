// The keyboard shortcuts the sheet lists: the global ones, then those of the current view.

import type { Platform } from '$lib/i18n';

export interface ShortcutGroup {
	context: string;
	titleKey: string;
	rows: [combo: string, labelKey: string][];
}

const viewGroups: ShortcutGroup[] = [
	{ context: 'dashboard', titleKey: 'toolbar.overview', rows: [['⌘ ⏎', 'shortcuts.sendQuestion']] },
	{ context: 'chat', titleKey: 'toolbar.chat', rows: [['⌘ ⏎', 'shortcuts.sendMessage']] },
	{
		context: 'brain',
		titleKey: 'toolbar.brain',
		rows: [
			['↑ ↓', 'shortcuts.brainNavigate'],
			['⏎', 'shortcuts.brainOpen'],
			['⌘ F', 'shortcuts.brainSearch'],
			['Esc', 'shortcuts.brainClose']
		]
	},
	{
		context: 'session',
		titleKey: 'toolbar.currentPush',
		rows: [
			['⏎', 'shortcuts.sessionPush'],
			['Esc', 'shortcuts.sessionSkip']
		]
	}
];

export function shortcutGroups(view: string, contextChipCombo: string | null): ShortcutGroup[] {
	const global: ShortcutGroup = {
		context: 'global',
		titleKey: 'shortcuts.group.global',
		rows: [
			['⌥ N', 'shortcuts.quicknote'],
			['⌥ Space', 'shortcuts.overlay'],
			['⌥ T', 'shortcuts.meeting'],
			['⌘ /', 'shortcuts.toggleCheatsheet']
		]
	};
	if (contextChipCombo !== null) global.rows.push([contextChipCombo, 'shortcuts.contextChip']);
	const current = viewGroups.find((group) => group.context === view);
	return current ? [global, current] : [global];
}

const glyphs: Record<string, string> = {
	cmd: '⌘',
	command: '⌘',
	meta: '⌘',
	ctrl: '⌃',
	control: '⌃',
	alt: '⌥',
	option: '⌥',
	shift: '⇧'
};

/** A combo of the settings ("ctrl+alt+c") in glyphs ("⌃ ⌥ C"). */
export function formatCombo(combo: string): string {
	return combo
		.split('+')
		.map((part) => part.trim())
		.map((part) => glyphs[part.toLowerCase()] ?? part.toUpperCase())
		.join(' ');
}

const glyphWords: Record<string, string> = { '⌘': 'cmd', '⌥': 'alt', '⌃': 'ctrl', '⇧': 'shift' };
const keyWords: Record<string, string> = {
	cmd: 'Strg',
	command: 'Strg',
	meta: 'Strg',
	ctrl: 'Strg',
	control: 'Strg',
	alt: 'Alt',
	option: 'Alt',
	shift: 'Umschalt'
};

/** A combo as shown on this platform: the glyphs on macOS, key words everywhere else. */
export function platformCombo(combo: string, platform: Platform): string {
	if (platform === 'macos') return combo;
	return combo
		.split(' ')
		.map((piece) => {
			const word = (glyphWords[piece] ?? piece).toLowerCase();
			return keyWords[word] ?? piece;
		})
		.join(' ');
}
