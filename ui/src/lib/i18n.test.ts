import { get } from 'svelte/store';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import {
	detectLanguage,
	detectPlatform,
	labelsFor,
	languageOptions,
	loadLanguage,
	locale,
	platformLabels,
	setLocale,
	setPlatform,
	t,
	translate
} from './i18n';

// Small tables that show each fallback; the real ones hold every key in every language. The
// Spanish one arrives when the test lets it.
const spanish = vi.hoisted(() => {
	let arrive: () => void = () => {};
	const arrived = new Promise<void>((resolve) => (arrive = resolve));
	return { arrive, load: vi.fn(() => arrived.then(() => ({ 'both.langs': 'Ambos' }))) };
});
vi.mock('./texts', () => ({
	de: {
		'only.german': 'Nur Deutsch',
		'both.langs': 'Beide',
		'history.countOf': '{shown} von {total}',
		'dashboard.askPlaceholder': 'Frage an dein Gbrain … ({sendShortcut} zum Senden)',
		'twice': '{n} und {n}'
	},
	loadTable: {
		en: async () => ({ 'both.langs': 'Both', 'history.countOf': '{shown} of {total}' }),
		fr: async () => ({ 'both.langs': 'Les deux' }),
		it: async () => ({}),
		es: spanish.load
	}
}));

beforeAll(() => Promise.all((['en', 'fr', 'it'] as const).map(loadLanguage)));

afterEach(() => {
	vi.unstubAllGlobals();
	locale.set('de');
	setPlatform('other');
});

describe('translate', () => {
	it.each([
		['the current language has the key', 'en', 'both.langs', 'Both'],
		['only German has it', 'en', 'only.german', 'Nur Deutsch'],
		['an empty table falls back to German', 'it', 'both.langs', 'Beide'],
		['no table has it', 'fr', 'no.such.key', 'no.such.key']
	] as const)('looks up in order: %s', (_, lang, key, text) => {
		expect(translate(lang, key)).toBe(text);
	});

	it.each([
		['both values, German', 'de', { shown: 3, total: 10 }, '3 von 10'],
		['both values, English', 'en', { shown: 3, total: 10 }, '3 of 10'],
		['no values', 'de', {}, '{shown} von {total}'],
		['one value missing', 'de', { shown: 3 }, '3 von {total}'],
		['an undefined value counts as missing', 'de', { shown: 3, total: undefined }, '3 von {total}'],
		['a value without a placeholder', 'de', { shown: 1, total: 2, extra: 'x' }, '1 von 2'],
		['zero', 'de', { shown: 0, total: 0 }, '0 von 0'],
		['a value holding "$&" and "$1"', 'de', { shown: '$&', total: '$1' }, '$& von $1'],
		['a value holding another placeholder', 'de', { shown: '{total}', total: 5 }, '{total} von 5'],
		['a value holding its own placeholder', 'de', { shown: '{shown}', total: 5 }, '{shown} von 5']
	] as const)('fills placeholders: %s', (_, lang, values, text) => {
		expect(translate(lang, 'history.countOf', values)).toBe(text);
	});

	it('replaces every occurrence of a placeholder', () => {
		expect(translate('de', 'twice', { n: 2 })).toBe('2 und 2');
	});
});

describe('t and setLocale', () => {
	it('follows the current language', () => {
		setLocale('en');
		expect(get(t)('both.langs')).toBe('Both');
		setLocale('fr');
		expect(get(t)('both.langs')).toBe('Les deux');
	});

	it('fetches a table only once it is chosen and keeps the texts shown until it is here', async () => {
		setLocale('en');
		expect(spanish.load).not.toHaveBeenCalled();
		setLocale('es');
		setLocale('es');
		expect(get(locale)).toBe('es');
		expect(get(t)('both.langs')).toBe('Both');
		expect(document.documentElement.lang).toBe('en');
		spanish.arrive();
		await loadLanguage('es');
		expect(get(t)('both.langs')).toBe('Ambos');
		// The root element names the language shown, which the shell's own dialogs take up.
		expect(document.documentElement.lang).toBe('es');
		expect(get(t)('only.german')).toBe('Nur Deutsch');
		expect(spanish.load).toHaveBeenCalledTimes(1);
	});

	it.each([
		['"system" with de-AT', 'system', 'de-AT', 'de'],
		['"system" with pt-BR', 'system', 'pt-BR', 'en'],
		['"fr" whatever the webview says', 'fr', 'de-DE', 'fr'],
		['an empty value', '', 'it-CH', 'it'],
		['an unknown code', 'pt', 'es-ES', 'es'],
		['a value that is not text', undefined, 'en-GB', 'en']
	])('sets the language for %s', (_, value, webview, expected) => {
		vi.stubGlobal('navigator', { language: webview });
		setLocale(value);
		expect(get(locale)).toBe(expected);
	});

	it.each([
		['de-AT', 'de'],
		['FR-ca', 'fr'],
		['pt-BR', 'en'],
		['e', 'en'],
		['', 'de']
	])('detects the language of webview setting %j as %s', (setting, expected) => {
		expect(detectLanguage(setting)).toBe(expected);
	});

	it('offers "system" and the five languages, each with its label key', () => {
		expect(languageOptions).toEqual(
			['system', 'de', 'en', 'fr', 'it', 'es'].map((value) => ({
				value,
				labelKey: `settings.language.${value}`
			}))
		);
	});
});

describe('detectPlatform', () => {
	it.each([
		['legacy MacIntel', { platform: 'MacIntel' }, 'macos'],
		['a platform name in any case', { userAgentData: { platform: 'macOS' }, platform: 'Linux' }, 'macos'],
		['Windows', { userAgentData: { platform: 'Windows' } }, 'windows'],
		['an empty platform name', { userAgentData: { platform: '' }, platform: 'Linux x86_64' }, 'linux'],
		['only a user agent', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2' }, 'linux'],
		['nothing recognisable', { platform: 'FreeBSD amd64' }, 'other'],
		['nothing at all', {}, 'other']
	])('%s', (_, source, expected) => {
		expect(detectPlatform(source)).toBe(expected);
	});
});

describe('platformLabels', () => {
	it.each([
		['macos', 'de', 'Finder', 'Finder-Schnellaktion', 'Rechtsklick → Schnellaktionen → „Parloom"', '⌘⏎', '⌘V', '⌘↵'],
		['linux', 'de', 'Dateimanager', 'Dateimanager-Kontextmenü', 'Rechtsklick auf eine Datei → „Mit Parloom öffnen"', 'Strg+Eingabe', 'Strg+V', 'Strg+Eingabe'],
		['windows', 'en', 'Explorer', 'Explorer context menu', 'right-click a file → “Open with Parloom”', 'Ctrl+Enter', 'Ctrl+V', 'Ctrl+Enter'],
		['other', 'fr', 'Gestionnaire de fichiers', 'Menu contextuel du gestionnaire de fichiers', 'clic droit sur un fichier → « Ouvrir avec Parloom »', 'Ctrl+Enter', 'Ctrl+V', 'Ctrl+Enter'],
		['macos', 'es', 'Finder', 'Acción rápida de Finder', 'clic derecho → Acciones rápidas → « Parloom »', '⌘⏎', '⌘V', '⌘↵'],
		['linux', 'pt', 'Finder', 'Finder-Schnellaktion', 'Rechtsklick → Schnellaktionen → „Parloom"', '⌘⏎', '⌘V', '⌘↵'],
		['beos', 'en', 'Finder', 'Finder-Schnellaktion', 'Rechtsklick → Schnellaktionen → „Parloom"', '⌘⏎', '⌘V', '⌘↵']
	])('%s in %s', (value, lang, fileManager, captureSource, contextMenuHint, send, paste, answer) => {
		expect(labelsFor(value, lang)).toEqual({
			fileManager,
			captureSource,
			contextMenuHint,
			sendShortcut: send,
			rememberShortcut: send,
			finishShortcut: send,
			pasteShortcut: paste,
			answerShortcut: answer
		});
	});

	it('fills a text on macOS in German', () => {
		setPlatform('macos');
		const text = get(t)('dashboard.askPlaceholder', { ...get(platformLabels)('de') });
		expect(text).toBe('Frage an dein Gbrain … (⌘⏎ zum Senden)');
	});
});
