// Language and platform of the page: the text function `t`, the language setting's choices and
// the platform words that texts take as placeholder values.

import { derived, get, writable } from 'svelte/store';
import { de, loadTable, type Lang } from './texts';

export type { Lang };
export type Platform = 'macos' | 'windows' | 'linux' | 'other';
export type TextValues = Record<string, string | number | boolean | null | undefined>;

const languages: readonly Lang[] = ['de', 'en', 'fr', 'it', 'es'];

// The tables at hand; views build keys from data values, so a lookup may find nothing.
type Table = Partial<Record<string, string>>;
const tables: Partial<Record<Lang, Table>> = { de };
const loading = new Map<Lang, Promise<void>>();

/** Fetches the table of `lang` once; a table that cannot be had leaves German in its place. */
export function loadLanguage(lang: Lang): Promise<void> {
	if (lang === 'de' || tables[lang]) return Promise.resolve();
	const pending =
		loading.get(lang) ??
		loadTable[lang]().then(
			(table) => {
				tables[lang] = table;
			},
			() => {
				loading.delete(lang);
			}
		);
	loading.set(lang, pending);
	return pending;
}

function isLang(value: unknown): value is Lang {
	return typeof value === 'string' && (languages as readonly string[]).includes(value);
}

/** The language the webview's own setting asks for; anything unsupported reads as English. */
export function detectLanguage(setting: string = webviewLanguage()): Lang {
	if (setting === '') return 'de';
	const code = setting.toLowerCase().slice(0, 2);
	return isLang(code) ? code : 'en';
}

function webviewLanguage(): string {
	return typeof navigator === 'undefined' ? '' : (navigator.language ?? '');
}

export const locale = writable<Lang>(detectLanguage());

// The language whose texts are shown: the current one once its table is here, until then the
// one shown before, so a change of language never flashes German texts.
const shown = writable<Lang>('de');
// The root element names it too: for assistive technology, and for the shell, whose own dialogs
// over the page (a confirmation, the file dialogs) speak it.
shown.subscribe((lang) => {
	if (typeof document !== 'undefined') document.documentElement.lang = lang;
});
locale.subscribe((lang) => {
	if (tables[lang]) {
		shown.set(lang);
		return;
	}
	loadLanguage(lang).then(() => {
		if (get(locale) === lang && tables[lang]) shown.set(lang);
	});
});

/** A supported code becomes the language; "system", empty or unknown values detect it. */
export function setLocale(value: unknown): void {
	locale.set(isLang(value) ? value : detectLanguage());
}

export const languageOptions: readonly { value: string; labelKey: string }[] = [
	'system',
	...languages
].map((value) => ({ value, labelKey: `settings.language.${value}` }));

/**
 * The text of `key` in `lang`, else in German, else the key itself, with each {name} that has
 * a value replaced in one pass: inserted values are never read again, so a value holding
 * "{total}" or "$&" arrives exactly as given.
 */
export function translate(lang: Lang, key: string, values: TextValues = {}): string {
	const text = tables[lang]?.[key] ?? tables.de?.[key] ?? key;
	return text.replace(/\{([A-Za-z0-9]+)\}/g, (placeholder, name: string) =>
		Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined
			? String(values[name])
			: placeholder
	);
}

export const t = derived(
	shown,
	(lang) =>
		(key: string, values?: TextValues): string =>
			translate(lang, key, values)
);

// ---- Platform

export const platform = writable<Platform>('other');

/** Called once by the root layout. */
export function setPlatform(value: Platform): void {
	platform.set(value);
}

type PlatformSource = {
	userAgentData?: { platform?: string };
	platform?: string;
	userAgent?: string;
};

/** From the webview's platform name, else its legacy platform string, else its user agent. */
export function detectPlatform(source: PlatformSource | undefined = webviewNavigator()): Platform {
	const reported =
		source?.userAgentData?.platform || source?.platform || source?.userAgent || '';
	if (/mac/i.test(reported)) return 'macos';
	if (reported.includes('Win')) return 'windows';
	if (reported.includes('Linux')) return 'linux';
	return 'other';
}

function webviewNavigator(): PlatformSource | undefined {
	return typeof navigator === 'undefined' ? undefined : (navigator as PlatformSource);
}

export type PlatformLabels = {
	fileManager: string;
	captureSource: string;
	contextMenuHint: string;
	sendShortcut: string;
	pasteShortcut: string;
	rememberShortcut: string;
	finishShortcut: string;
	answerShortcut: string;
};

type FileManagerWords = Pick<PlatformLabels, 'fileManager' | 'captureSource' | 'contextMenuHint'>;
type Words = [fileManager: string, captureSource: string, contextMenuHint: string];

// Per language: the words on macOS, on Windows, and on Linux and every other platform.
const fileManagerWords: Record<Lang, [macos: Words, windows: Words, other: Words]> = {
	de: [
		['Finder', 'Finder-Schnellaktion', 'Rechtsklick → Schnellaktionen → „Parloom"'],
		['Explorer', 'Explorer-Kontextmenü', 'Rechtsklick auf eine Datei → „Mit Parloom öffnen"'],
		[
			'Dateimanager',
			'Dateimanager-Kontextmenü',
			'Rechtsklick auf eine Datei → „Mit Parloom öffnen"'
		]
	],
	en: [
		['Finder', 'Finder quick action', 'right-click → Quick Actions → “Parloom”'],
		['Explorer', 'Explorer context menu', 'right-click a file → “Open with Parloom”'],
		['File manager', 'File manager context menu', 'right-click a file → “Open with Parloom”']
	],
	fr: [
		['Finder', 'Action rapide Finder', 'clic droit → Actions rapides → « Parloom »'],
		[
			'Explorateur',
			'Menu contextuel Explorateur',
			'clic droit sur un fichier → « Ouvrir avec Parloom »'
		],
		[
			'Gestionnaire de fichiers',
			'Menu contextuel du gestionnaire de fichiers',
			'clic droit sur un fichier → « Ouvrir avec Parloom »'
		]
	],
	it: [
		['Finder', 'Azione rapida Finder', 'clic destro → Azioni rapide → « Parloom »'],
		[
			'Esplora risorse',
			'Menu contestuale di Esplora risorse',
			'clic destro su un file → « Apri con Parloom »'
		],
		[
			'Gestore file',
			'Menu contestuale del gestore file',
			'clic destro su un file → « Apri con Parloom »'
		]
	],
	es: [
		['Finder', 'Acción rápida de Finder', 'clic derecho → Acciones rápidas → « Parloom »'],
		[
			'Explorador',
			'Menú contextual del Explorador',
			'clic derecho sobre un archivo → « Abrir con Parloom »'
		],
		[
			'Gestor de archivos',
			'Menú contextual del gestor de archivos',
			'clic derecho sobre un archivo → « Abrir con Parloom »'
		]
	]
};

function fileManager([fileManager, captureSource, contextMenuHint]: Words): FileManagerWords {
	return { fileManager, captureSource, contextMenuHint };
}

type ShortcutWords = Omit<PlatformLabels, keyof FileManagerWords>;

const macShortcuts: ShortcutWords = {
	sendShortcut: '⌘⏎',
	rememberShortcut: '⌘⏎',
	finishShortcut: '⌘⏎',
	pasteShortcut: '⌘V',
	answerShortcut: '⌘↵'
};

function keyboardShortcuts(control: string, enter: string): ShortcutWords {
	const send = `${control}+${enter}`;
	return {
		sendShortcut: send,
		rememberShortcut: send,
		finishShortcut: send,
		pasteShortcut: `${control}+V`,
		answerShortcut: send
	};
}

const platforms: readonly string[] = ['macos', 'windows', 'linux', 'other'];

/** A language or platform it does not know gets the German macOS words. */
export function labelsFor(value: string, lang: string): PlatformLabels {
	if (!isLang(lang) || !platforms.includes(value)) return labelsFor('macos', 'de');
	const [mac, windows, other] = fileManagerWords[lang];
	if (value === 'macos') return { ...fileManager(mac), ...macShortcuts };
	const shortcuts =
		lang === 'de' ? keyboardShortcuts('Strg', 'Eingabe') : keyboardShortcuts('Ctrl', 'Enter');
	return { ...fileManager(value === 'windows' ? windows : other), ...shortcuts };
}

/** For a language code, the platform words that views pass to `t` as placeholder values. */
export const platformLabels = derived(
	platform,
	(value) =>
		(lang: string): PlatformLabels =>
			labelsFor(value, lang)
);
