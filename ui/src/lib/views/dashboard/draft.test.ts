import { describe, expect, it } from 'vitest';
import { builtinBody, customTemplates, draftContent, draftPrompt, resolveChoice } from './draft';

describe('draft prompt', () => {
	it('German: six lines around the template, the open-placeholder mark with a straight quote', () => {
		expect(draftPrompt('# T\n[x]', '  Angebot für X  ', 'de').split('\n')).toEqual([
			'Erstelle einen Dokument-Entwurf aus meinem Second Brain. Vorlage (Markdown; fülle die Platzhalter in eckigen Klammern, behalte Struktur und Überschriften bei):',
			'---',
			'# T',
			'[x]',
			'---',
			'Auftrag/Kontext: Angebot für X',
			'Fülle die Vorlage vollständig mit belegtem Wissen aus meinen Notizen. Wo Wissen fehlt, lass einen Platzhalter stehen und markiere ihn als \u201e[offen: \u2026]\u0022 statt Fakten zu erfinden. Gib NUR das fertige Dokument als Markdown aus, ohne Einleitung.'
		]);
	});

	it('English for every language code starting with "en"', () => {
		const lines = draftPrompt('B', 'task', 'en-GB').split('\n');
		expect(lines[0]).toBe(
			'Create a document draft from my second brain. Template (Markdown; fill the bracketed placeholders, keep the structure and headings):'
		);
		expect(lines[4]).toBe('Assignment/context: task');
		expect(lines[5]).toBe(
			'Fill the template completely using verified knowledge from my notes. Where knowledge is missing, keep a placeholder and mark it "[open: ...]" instead of inventing facts. Output ONLY the finished document as Markdown, no introduction.'
		);
		expect(draftPrompt('B', 'task', 'fr').startsWith('Erstelle')).toBe(true);
	});
});

describe('templates', () => {
	const custom = customTemplates([
		{ id: 'c1', label: 'Mein Brief', body: '# Brief' },
		{ id: 'c2', label: ' ', body: '# leer' },
		{ id: 'c3', label: 'Ohne Text', body: '' },
		'kaputt'
	]);

	it('keeps only custom templates with a label and a body', () => {
		expect(custom.map((template) => template.id)).toEqual(['c1']);
	});

	it('resolves built-in and custom choices; a deleted template has no body and no label', () => {
		expect(resolveChoice('builtin:angebot', custom, 'de')).toEqual({
			body: builtinBody('angebot', 'de'),
			labelKey: 'draft.tpl.angebot'
		});
		expect(resolveChoice('builtin:angebot', custom, 'en').body.startsWith('# Proposal: [project]')).toBe(true);
		expect(resolveChoice('custom:c1', custom, 'de')).toEqual({ body: '# Brief', label: 'Mein Brief' });
		expect(resolveChoice('custom:gone', custom, 'de')).toEqual({ body: '' });
		expect(resolveChoice('builtin:nothing', custom, 'de')).toEqual({ body: '' });
	});

	it('each built-in body starts with its title line in both languages', () => {
		expect(builtinBody('statusbericht', 'de').split('\n')[0]).toBe('# Statusbericht: [Projekt]');
		expect(builtinBody('kundenbrief', 'en').split('\n')[0]).toBe('# Letter to [client]');
		expect(builtinBody('projektzusammenfassung', 'de')).toContain('## Beteiligte');
	});
});

describe('exported draft', () => {
	it('appends the sources after a blank line', () => {
		expect(draftContent('Text', ['a', 'b'])).toBe('Text\n\n## Quellen\n\n- a\n- b');
		expect(draftContent('Text', [])).toBe('Text');
	});
});
