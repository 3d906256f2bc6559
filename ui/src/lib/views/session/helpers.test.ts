import { describe, expect, it } from 'vitest';
import { hasNameHeading, personText, personValues, sectionBody } from './personCard';
import { autoPushFrom, fileName } from './pushQueue.svelte';
import { findText, sourceText } from './sourceHighlight';

describe('autoPushFrom', () => {
	it.each([
		[true, 60, { enabled: true, seconds: 60 }],
		[true, 3, { enabled: true, seconds: 5 }],
		[true, 2, { enabled: true, seconds: 5 }],
		[true, 0, { enabled: true, seconds: 60 }],
		[true, undefined, { enabled: true, seconds: 60 }],
		[false, 30, { enabled: false, seconds: 30 }],
		[undefined, 30, { enabled: false, seconds: 30 }]
	])('enabled %j, seconds %j', (enabled, seconds, expected) => {
		expect(autoPushFrom(enabled, seconds)).toEqual(expected);
	});
});

describe('fileName', () => {
	it.each([
		['/Users/a/Bericht.pdf', 'Bericht.pdf'],
		['Bericht.pdf', 'Bericht.pdf'],
		['/tmp/dir/', '/tmp/dir/']
	])('%s → %s', (path, name) => {
		expect(fileName(path)).toBe(name);
	});
});

describe('person card text', () => {
	const note = [
		'# Anna',
		'## Name  ',
		'Anna Beispiel',
		'## Rolle / Position',
		'',
		'Leiterin Einkauf',
		'### Früher',
		'Vertrieb',
		'## Kontakt',
		'## Kontext',
		'Messe 2024'
	].join('\n');

	it.each([
		['## Name', true],
		['intro\n##   Name\t\nrest', true],
		['## Namen', false],
		['### Name', false],
		['##Name', false],
		['text ## Name', false]
	])('%j has a Name heading: %s', (text, expected) => {
		expect(hasNameHeading(text)).toBe(expected);
	});

	it('reads each section up to the next "## " heading, missing ones empty', () => {
		expect(personValues(note)).toEqual({
			name: 'Anna Beispiel',
			role: 'Leiterin Einkauf\n### Früher\nVertrieb',
			company: '',
			contact: '',
			context: 'Messe 2024'
		});
		expect(sectionBody('## Rolle / Position\nx', 'Rolle / Position')).toBe('x');
	});

	it('writes all five sections in their order', () => {
		const text = personText({ name: 'A', role: '', company: 'C', contact: '', context: 'K' });
		expect(text).toBe(
			'## Name\nA\n\n## Rolle / Position\n\n\n## Firma / Organisation\nC\n\n## Kontakt\n\n\n## Kontext\nK'
		);
		expect(personValues(text)).toEqual({ name: 'A', role: '', company: 'C', contact: '', context: 'K' });
	});
});

describe('source spans', () => {
	it('counts code points, not UTF-16 units', () => {
		expect(sourceText('😀 Anna Beispiel', 2, 6)).toBe('Anna');
	});

	it.each([
		['inside one text node', '<p>Hallo Anna Beispiel</p>', 'Anna', 'Anna'],
		['across elements', '<p>Hallo <b>An</b>na B</p>', 'Anna B', 'Anna B'],
		['not there', '<p>Hallo</p>', 'Anna', null],
		['empty', '<p>Hallo</p>', '', null]
	])('finds the first occurrence %s', (_, html, text, found) => {
		const root = document.createElement('div');
		root.innerHTML = html;
		expect(findText(root, text)?.toString() ?? null).toBe(found);
	});
});
