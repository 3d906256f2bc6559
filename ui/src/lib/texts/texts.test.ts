import { describe, expect, it } from 'vitest';
import { de } from './de';
import { en } from './en';
import { es } from './es';
import { fr } from './fr';
import { it as itTable } from './it';
import type { Lang, TextKey, UiDictionary } from './index';
import { textKeys } from './keys';

const dictionaries: Record<Lang, UiDictionary> = { de, en, fr, it: itTable, es };
const langs: Lang[] = ['de', 'en', 'fr', 'it', 'es'];
const otherLangs = langs.filter((lang) => lang !== 'de');

function placeholders(text: string): string[] {
	return [...new Set(text.match(/\{[A-Za-z0-9]+\}/g) ?? [])].sort();
}

describe('text keys', () => {
	it('holds 931 keys, each once', () => {
		expect(textKeys).toHaveLength(931);
		expect(new Set(textKeys).size).toBe(textKeys.length);
	});

	it('are dot-joined lowerCamelCase segments, a data value after "_" in the last one', () => {
		const malformed = textKeys.filter(
			(key) => !/^[a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)*(_[a-z][A-Za-z0-9]*)?$/.test(key)
		);
		expect(malformed).toEqual([]);
	});

	it.each([
		['settings', 211],
		['brain', 76],
		['dashboard', 51],
		['confirm', 53],
		['integrations', 42],
		['meeting', 47],
		['chat', 32],
		['history', 33],
		['reports', 30],
		['scopes', 25],
		['onboarding', 24],
		['draft', 23],
		['uninstall', 24],
		['endpoints', 20],
		['quality', 19],
		['digestNotify', 16],
		['shortcuts', 16],
		['contextChip', 13],
		['dedup', 13],
		['brainSetup', 11],
		['digest', 10],
		['privacy', 10],
		['dossier', 8],
		['dream', 8],
		['experts', 8],
		['graph', 8],
		['mcpActivity', 8],
		['contextAgent', 7],
		['status', 7],
		['toolbar', 7],
		['trash', 7],
		['aha', 6],
		['templates', 6],
		['versions', 6],
		['contradictions', 5],
		['quicknote', 5],
		['anomalies', 4],
		['overlay', 4],
		['common', 8],
		['contextTool', 3],
		['detail', 3],
		['facts', 3],
		['followups', 3],
		['upcoming', 3],
		['ask', 2],
		['footer', 1],
		['onthisday', 1],
		['trajectory', 1]
	])('has %s with %i keys', (segment, count) => {
		expect(textKeys.filter((key) => key.split('.')[0] === segment)).toHaveLength(count);
	});
});

describe('text tables', () => {
	it.each(langs)('%s holds exactly the text keys', (lang) => {
		expect(Object.keys(dictionaries[lang]).sort()).toEqual([...textKeys].sort());
	});

	it.each(langs)('%s has no blank text', (lang) => {
		const blank = textKeys.filter((key) => dictionaries[lang][key].trim() === '');
		expect(blank).toEqual([]);
	});

	it.each(otherLangs)('%s uses the same placeholders as German in every text', (lang) => {
		const differing = textKeys.filter(
			(key) =>
				placeholders(dictionaries[lang][key]).join() !== placeholders(dictionaries.de[key]).join()
		);
		expect(differing).toEqual([]);
	});

	it('use the placeholder names the views fill, the count n in 30 texts', () => {
		const keysByName = new Map<string, TextKey[]>();
		for (const key of textKeys) {
			for (const name of placeholders(dictionaries.de[key])) {
				keysByName.set(name, [...(keysByName.get(name) ?? []), key]);
			}
		}
		expect([...keysByName.keys()].sort()).toEqual(
			[
				'{n}',
				'{fileManager}',
				'{name}',
				'{total}',
				'{shown}',
				'{when}',
				'{captureSource}',
				'{sendShortcut}',
				'{query}',
				'{time}',
				'{error}',
				'{expected}',
				'{actual}',
				'{title}',
				'{pasteShortcut}',
				'{v}',
				'{url}',
				'{score}',
				'{status}',
				'{types}',
				'{links}',
				'{online}',
				'{ref}',
				'{i}',
				'{answerShortcut}',
				'{contextMenuHint}',
				'{s}',
				'{rememberShortcut}',
				'{date}',
				'{participantsClause}',
				'{who}',
				'{finishShortcut}',
				'{path}',
				'{port}'
			].sort()
		);
		expect(keysByName.get('{n}')).toHaveLength(30);
	});

	it.each<[TextKey, string, string, string, string, string]>([
		['common.cancel', 'Abbrechen', 'Cancel', 'Annuler', 'Annulla', 'Cancelar'],
		['common.close', 'Schließen', 'Close', 'Fermer', 'Chiudi', 'Cerrar'],
		['common.delete', 'Löschen', 'Delete', 'Supprimer', 'Elimina', 'Eliminar'],
		['settings.language.title', 'Sprache', 'Language', 'Langue', 'Lingua', 'Idioma'],
		[
			'settings.language.hint',
			'Sprache der Oberfläche',
			'Interface language',
			"Langue de l'interface",
			"Lingua dell'interfaccia",
			'Idioma de la interfaz'
		],
		['settings.language.system', 'System', 'System', 'Système', 'Sistema', 'Sistema'],
		[
			'history.countOf',
			'{shown} von {total}',
			'{shown} of {total}',
			'{shown} sur {total}',
			'{shown} di {total}',
			'{shown} de {total}'
		],
		['confirm.type_person', 'Person', 'Person', 'Personne', 'Persona', 'Persona'],
		[
			'dashboard.askPlaceholder',
			'Frage an dein Gbrain … ({sendShortcut} zum Senden)',
			'Ask your Gbrain … ({sendShortcut} to send)',
			'Posez une question à votre Gbrain … ({sendShortcut} pour envoyer)',
			'Domanda al tuo Gbrain … ({sendShortcut} per inviare)',
			'Pregunta a tu Gbrain … ({sendShortcut} para enviar)'
		],
		['settings.language.de', 'Deutsch', 'Deutsch', 'Deutsch', 'Deutsch', 'Deutsch'],
		['settings.language.en', 'English', 'English', 'English', 'English', 'English'],
		['settings.language.fr', 'Français', 'Français', 'Français', 'Français', 'Français'],
		['settings.language.it', 'Italiano', 'Italiano', 'Italiano', 'Italiano', 'Italiano'],
		['settings.language.es', 'Español', 'Español', 'Español', 'Español', 'Español']
	])('%s reads as fixed in de, en, fr, it, es', (key, ...texts) => {
		expect(langs.map((lang) => dictionaries[lang][key])).toEqual(texts);
	});
});
