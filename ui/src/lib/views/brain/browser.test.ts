import { describe, expect, it } from 'vitest';
import type { PageRow } from '$lib/think';
import {
	ALL,
	ariaSort,
	categoryCounts,
	choosePlace,
	dateText,
	defaultSort,
	dossierMarkdown,
	editorForm,
	firstOpen,
	formChanged,
	isFiltered,
	mergeCandidates,
	nextSort,
	pageProfile,
	percent,
	readDossier,
	readPageText,
	readRelations,
	readTrajectory,
	rowKey,
	splitTimeline,
	tagCounts,
	trajectoryLabel,
	typeAheadMatch,
	updatePayload,
	visibleRows,
	type ListFilter
} from './browser';

const row = (slug: string, extra: Partial<PageRow> = {}): PageRow => ({
	slug,
	title: slug,
	type: 'note',
	updated_at: undefined,
	tags: [],
	origin: undefined,
	...extra
});
const team = { profile: 'team', name: 'Team' };
const profiles = [
	{ id: 'team', name: 'Team' },
	{ id: 'privat', name: 'Privat' }
];

describe('place and profiles', () => {
	it.each([
		['one profile ignores the remembered place', 'privat', profiles.slice(0, 1), 'team'],
		['a remembered profile', 'privat', profiles, 'privat'],
		['the remembered "__all__"', ALL, profiles, ALL],
		['a profile that no longer exists', 'weg', profiles, 'team'],
		['nothing remembered', null, profiles, 'team']
	])('%s', (_, remembered, list, place) => {
		expect(choosePlace(remembered, list, 'team')).toBe(place);
	});

	// Only the row itself names where an action on it goes: neither the place nor the default.
	it.each([
		['a row with an origin', row('a', { origin: { profile: 'privat', name: 'Privat' } }), 'privat'],
		['no row', null, ''],
		['a row without origin', row('a'), '']
	])('the page profile of %s', (_, selected, profile) => {
		expect(pageProfile(selected)).toBe(profile);
	});

	it('keys rows by origin and slug', () => {
		expect(rowKey(row('a'))).toBe('/a');
		expect(rowKey(row('a', { origin: team }))).toBe('team/a');
	});
});

describe('visible rows', () => {
	const rows = [
		row('anna', { title: 'Anna', type: 'person', updated_at: '2024-03-01', tags: ['kunde'] }),
		row('zebra', { title: 'Äpfel', type: 'note', updated_at: '2024-05-01' }),
		row('bert', { title: 'bert', type: 'Person', tags: ['kunde', 'x'] }),
		row('plan', { title: 'Plan B', type: 'project', updated_at: '2024-04-01' })
	];
	const filter = (extra: Partial<ListFilter> = {}): ListFilter => ({
		facet: 'all',
		tag: null,
		query: '',
		place: 'team',
		...extra
	});
	const slugs = (list: PageRow[]) => list.map((r) => r.slug);

	it.each([
		['newest first by default', filter(), defaultSort, ['zebra', 'plan', 'anna', 'bert']],
		['oldest first', filter(), { column: 'updated', direction: 'asc' }, ['bert', 'anna', 'plan', 'zebra']],
		['by title, locale-aware', filter(), { column: 'title', direction: 'asc' }, ['anna', 'zebra', 'bert', 'plan']],
		['a category', filter({ facet: 'person' }), defaultSort, ['anna', 'bert']],
		['a tag', filter({ tag: 'x' }), defaultSort, ['bert']],
		['a tag in "__all__" is ignored', filter({ tag: 'x', place: ALL }), defaultSort, ['zebra', 'plan', 'anna', 'bert']],
		['the filter box on title or slug', filter({ query: '  ZEB ' }), defaultSort, ['zebra']],
		['the filter box on the title', filter({ query: 'plan b' }), defaultSort, ['plan']],
		['all three', filter({ facet: 'person', tag: 'kunde', query: 'an' }), defaultSort, ['anna']]
	] as const)('%s', (_, f, sort, expected) => {
		expect(slugs(visibleRows(rows, f, sort, 'de'))).toEqual(expected);
	});

	it('does not reorder the loaded list', () => {
		const loaded = [...rows];
		visibleRows(loaded, filter(), { column: 'title', direction: 'desc' }, 'de');
		expect(loaded).toEqual(rows);
	});

	it.each([
		[defaultSort, 'updated', { column: 'updated', direction: 'asc' }],
		[{ column: 'updated', direction: 'asc' }, 'updated', { column: 'updated', direction: 'desc' }],
		[defaultSort, 'title', { column: 'title', direction: 'asc' }],
		[{ column: 'title', direction: 'desc' }, 'updated', { column: 'updated', direction: 'desc' }]
	] as const)('a click on a header: %j, %s → %j', (current, column, next) => {
		expect(nextSort(current, column)).toEqual(next);
	});

	it('marks the active column for assistive technology', () => {
		expect(ariaSort(defaultSort, 'updated')).toBe('descending');
		expect(ariaSort({ column: 'title', direction: 'asc' }, 'title')).toBe('ascending');
		expect(ariaSort(defaultSort, 'title')).toBe('none');
	});

	it.each([
		[filter(), false],
		[filter({ query: ' ' }), false],
		[filter({ query: 'a' }), true],
		[filter({ facet: 'note' }), true],
		[filter({ tag: 'x' }), true],
		[filter({ tag: 'x', place: ALL }), false]
	])('count line %j filtered: %s', (f, filtered) => expect(isFiltered(f)).toBe(filtered));

	it('counts categories in the fixed order, and tags by use then name', () => {
		expect(categoryCounts(rows)).toEqual([
			{ key: 'all', count: 4 },
			{ key: 'note', count: 1 },
			{ key: 'person', count: 2 },
			{ key: 'project', count: 1 }
		]);
		expect(categoryCounts([])).toEqual([{ key: 'all', count: 0 }]);
		expect(tagCounts([...rows, row('c', { tags: ['äpfel', 'x', 'x'] })], 'de')).toEqual([
			{ key: 'kunde', count: 2 },
			{ key: 'x', count: 2 },
			{ key: 'äpfel', count: 1 }
		]);
	});

	it('finds the first row for the typed letters', () => {
		const shown = visibleRows(rows, filter(), defaultSort, 'de');
		expect(typeAheadMatch(shown, 'b', 'de')).toBe(3);
		expect(typeAheadMatch(shown, 'äp', 'de')).toBe(0);
		expect(typeAheadMatch(shown, 'q', 'de')).toBe(-1);
	});
});

describe('Escape', () => {
	it('closes the first open panel in the fixed order', () => {
		expect(firstOpen({ preview: true, editor: true, graph: true })).toBe('graph');
		expect(firstOpen({ preview: true, dedup: true })).toBe('dedup');
		expect(firstOpen({ preview: true })).toBe('preview');
		expect(firstOpen({})).toBeNull();
	});
});

describe('reading a page text', () => {
	const base = row('anna', { title: 'Anna', type: 'person', updated_at: '2024-01-01' });
	const fromRow = { title: 'Anna', type: 'person', tags: [], created_at: undefined, updated_at: '2024-01-01' };

	it.each([
		['a JSON string', '"# Anna\\n\\nText"', { ...fromRow, body: '# Anna\n\nText' }],
		['plain Markdown', '# Anna\nText', { ...fromRow, body: '# Anna\nText' }],
		['another JSON value', '[1,2]', { ...fromRow, body: '[1,2]' }],
		['null', 'null', { ...fromRow, body: 'null' }],
		[
			'an object',
			JSON.stringify({
				title: 'Anna B.',
				type: 'note',
				tags: ['a', 2],
				created_at: '2023-01-01',
				updated_at: '2024-02-02',
				frontmatter: { source_file: '/home/a/anna.pdf' },
				markdown: 'M',
				text: 'T'
			}),
			{
				title: 'Anna B.',
				type: 'note',
				tags: ['a', '2'],
				created_at: '2023-01-01',
				updated_at: '2024-02-02',
				sourceFile: '/home/a/anna.pdf',
				body: 'M'
			}
		],
		[
			'an object with little in it',
			JSON.stringify({ tags: 'x', frontmatter: { source_file: 'rel/anna.pdf' }, compiled_truth: 'C' }),
			{ ...fromRow, sourceFile: undefined, body: 'C' }
		],
		['an object without a body', '{}', { ...fromRow, sourceFile: undefined, body: '' }]
	])('%s', (_, text, detail) => {
		expect(readPageText(text, base)).toEqual(detail);
	});
});

describe('reading relations', () => {
	it('reads both directions in their list shapes, without repeats or entries lacking a slug', () => {
		const answer = {
			backlinks: { results: [{ from: 'b', from_title: 'Bert' }, { source_slug: 'x' }, { id: 'b' }] },
			links: [{ to_slug: 'c', type: 'note' }, { target: 'd', name: 'Dora' }, { slug: 'c' }]
		};
		expect(readRelations(answer)).toEqual({
			backlinks: [{ slug: 'b', title: 'Bert', type: undefined }],
			links: [
				{ slug: 'c', title: 'c', type: 'note' },
				{ slug: 'd', title: 'Dora', type: undefined }
			]
		});
	});

	it.each([null, 'text', { links: 7, backlinks: { pages: 'x' } }])('reads nothing from %j', (answer) => {
		expect(readRelations(answer)).toEqual({ backlinks: [], links: [] });
	});
});

describe('trajectory', () => {
	it('sorts by valid_from and shows the metric with value and unit, or the event type', () => {
		const points = readTrajectory([
			{ valid_from: '2024-05', metric: 'Umsatz', value: 12, unit: 'k€' },
			{ valid_from: '2024-01', event_type: 'gegründet' },
			'x'
		]);
		expect(points.map((p) => p.valid_from)).toEqual(['2024-01', '2024-05']);
		expect(trajectoryLabel(points[1])).toEqual({ metric: 'Umsatz', value: '= 12 k€' });
		expect(trajectoryLabel(points[0])).toEqual({ metric: '', value: 'gegründet' });
		expect(trajectoryLabel({ metric: 'Mitarbeiter' })).toEqual({ metric: 'Mitarbeiter', value: '' });
		expect(trajectoryLabel({ metric: 'Mitarbeiter', value: 0 })).toEqual({ metric: 'Mitarbeiter', value: '= 0' });
	});
});

describe('dossier', () => {
	it.each([
		['text that is not JSON', 'Anna ist Kundin.', { answer: 'Anna ist Kundin.' }],
		['null', 'null', { answer: 'null' }],
		['a JSON value without members', '[1]', {}],
		[
			'a full answer',
			JSON.stringify({
				name: 'Anna Beispiel',
				answer: 'Kundin seit 2020.',
				answer_error: 'teilweise',
				citations: ['anna', { slug: 'vertrag' }, 'anna'],
				facts: [{ fact: 'mag Tee' }, { fact: 3 }, 'x'],
				documents: [{ slug: 'vertrag', title: 'Vertrag' }, { slug: 'vertrag' }, { title: 'ohne' }, { slug: 'notiz' }]
			}),
			{
				name: 'Anna Beispiel',
				answer: 'Kundin seit 2020.',
				answer_error: 'teilweise',
				citations: ['anna', 'vertrag'],
				facts: ['mag Tee'],
				documents: [
					{ slug: 'vertrag', title: 'Vertrag' },
					{ slug: 'notiz', title: '' }
				]
			}
		],
		['an empty name', '{"name":"","answer":7}', {}]
	])('reads %s', (_, text, expected) => {
		expect(readDossier(text, 'Anna')).toEqual({
			name: 'Anna',
			answer: '',
			answer_error: '',
			citations: [],
			facts: [],
			documents: [],
			...expected
		});
	});

	it('exports German headings, each section only when it has lines', () => {
		const full = readDossier(
			JSON.stringify({
				answer: 'Kundin.',
				citations: ['anna'],
				facts: [{ fact: 'mag Tee' }],
				documents: [{ slug: 'vertrag', title: 'Vertrag' }, { slug: 'notiz' }]
			}),
			'Anna'
		);
		expect(dossierMarkdown(full)).toBe(
			'# Dossier: Anna\n\nKundin.\n\n## Fakten\n\n- mag Tee\n\n## Dokumente\n\n- Vertrag (vertrag)\n- notiz (notiz)\n\n## Quellen\n\n- anna\n'
		);
		expect(dossierMarkdown(readDossier('Nichts.', 'Bert'))).toBe('# Dossier: Bert\n\nNichts.\n');
	});
});

describe('editor', () => {
	it.each([
		[
			'a paragraph, the marker and two lines below',
			'Absatz eins.\n\n<!-- timeline -->\n- 2024-01-01: Quelle\n- 2024-02-01: Mitschrift\n\n',
			{ body: 'Absatz eins.', zone: '<!-- timeline -->\n- 2024-01-01: Quelle\n- 2024-02-01: Mitschrift' }
		],
		['no marker', 'Nur Text\n\n', { body: 'Nur Text\n\n', zone: '' }],
		['two markers split at the first', 'a<!-- timeline -->b<!-- timeline -->c', { body: 'a', zone: '<!-- timeline -->b<!-- timeline -->c' }],
		['the marker first', '<!-- timeline -->\nx', { body: '', zone: '<!-- timeline -->\nx' }]
	])('splits %s', (_, body, parts) => expect(splitTimeline(body)).toEqual(parts));

	it('opens with the page values and sends trimmed title or slug, split tags and the body alone', () => {
		const detail = readPageText(
			JSON.stringify({ title: 'Anna', tags: ['a', 'b'], content: 'Absatz.\n\n<!-- timeline -->\n- x\n' }),
			row('anna')
		);
		const form = editorForm({ ...detail, type: undefined });
		expect(form).toEqual({ title: 'Anna', type: 'note', tags: 'a, b', body: 'Absatz.' });
		expect(formChanged({ ...form }, form)).toBe(false);
		expect(formChanged({ ...form, tags: 'a' }, form)).toBe(true);
		expect(updatePayload('anna', { title: '  ', type: 'person', tags: ' a , , b ,', body: 'Neu.' })).toEqual({
			slug: 'anna',
			title: 'anna',
			type: 'person',
			tags: ['a', 'b'],
			content: 'Neu.'
		});
		expect(updatePayload('anna', { ...form, title: ' Anna B. ' }).title).toBe('Anna B.');
	});

	it('keeps a type the editor does not offer', () => {
		expect(editorForm({ ...readPageText('x', row('a')), type: 'email-thread' }).type).toBe('email-thread');
	});
});

describe('merge candidates', () => {
	const rows = [
		row('a', { origin: team }),
		...Array.from({ length: 10 }, (_, i) => row(`team-${i}`, { title: `Notiz ${i}`, origin: team })),
		row('privat-1', { title: 'Notiz P', origin: { profile: 'privat', name: 'Privat' } })
	];

	it('offers at most 8 pages of the same knowledge base, in list order', () => {
		expect(mergeCandidates(rows, rows[0], '').map((r) => r.slug)).toEqual(
			Array.from({ length: 8 }, (_, i) => `team-${i}`)
		);
	});

	it('filters on title or slug', () => {
		expect(mergeCandidates(rows, rows[0], ' NOTIZ 9 ').map((r) => r.slug)).toEqual(['team-9']);
		expect(mergeCandidates(rows, rows[0], 'p').map((r) => r.slug)).toEqual([]);
		expect(mergeCandidates(rows, rows[11], '').map((r) => r.slug)).toEqual([]);
	});

	it('pairs rows without origin with each other', () => {
		const plain = [row('a'), row('b'), row('c', { origin: team })];
		expect(mergeCandidates(plain, plain[0], '').map((r) => r.slug)).toEqual(['b']);
	});
});

describe('small readings', () => {
	it('shows nothing for a date it cannot read', () => {
		expect(dateText('kaputt', 'de', true)).toBe('');
		expect(dateText(undefined, 'de', false)).toBe('');
		expect(dateText('2024-03-05T10:00:00Z', 'de', false)).toBe('05.03.2024');
	});

	it('rounds a score to a whole percentage', () => {
		expect(percent(0.874)).toBe(87);
		expect(percent(0.875)).toBe(88);
	});
});
