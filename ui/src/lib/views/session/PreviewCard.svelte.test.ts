import { fireEvent, render, screen } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import { locale } from '$lib/i18n';
import type { EngineEvent, GbrainProfile } from '$lib/types';
import PreviewCard from './PreviewCard.svelte';
import { decisionFor, type DecisionFields } from './pushQueue.svelte';

beforeEach(() => locale.set('de'));

const clearSpans = {
	detected_type: { start: 0, end: 4, confidence: 'high' },
	entity_name: { start: 0, end: 4, confidence: 'high' },
	detected_priority: { start: 0, end: 4, confidence: 'high' }
};

function preview(extra: Partial<EngineEvent> = {}): EngineEvent {
	return {
		event: 'preview_ready',
		session: 1,
		file: '/in/Bericht.pdf',
		name: 'Bericht.pdf',
		slug: 'bericht-q3',
		method: 'pdf',
		chars: 999,
		content: '# Bericht\n\nUmsatz stieg.',
		source_spans: clearSpans,
		...extra
	};
}

function fields(extra: Partial<DecisionFields> = {}): DecisionFields {
	return {
		context: '',
		edited: null,
		pushType: 'note',
		entityName: '',
		priority: false,
		gbrainProfile: '',
		...extra
	};
}

const profile = (id: string, name: string): GbrainProfile => ({ id, name, url: '' });

function renderCard(
	options: {
		preview?: EngineEvent;
		decision?: DecisionFields;
		profiles?: GbrainProfile[];
		defaultGbrain?: string;
		position?: { n: number; total: number } | null;
	} = {}
) {
	const decision = $state(options.decision ?? fields());
	const view = render(PreviewCard, {
		preview: options.preview ?? preview(),
		position: options.position ?? null,
		queue: { decision },
		gbrainProfiles: options.profiles ?? [profile('p1', 'Privat')],
		defaultGbrain: options.defaultGbrain ?? 'p1'
	});
	return { ...view, decision };
}

describe('PreviewCard', () => {
	it('shows the file, its place in the queue and the facts', () => {
		const { container } = renderCard({ position: { n: 2, total: 3 } });
		expect(screen.getByRole('heading', { name: 'Bericht.pdf' }).getAttribute('title')).toBe(
			'/in/Bericht.pdf'
		);
		expect(screen.getByText('2 von 3')).toBeTruthy();
		expect(screen.getByText('bericht-q3').getAttribute('title')).toBe('Notiz-Slug im Gbrain');
		// Counted from the content in UTF-16 units, not taken from the event.
		expect(container.querySelector('.facts')?.textContent).toContain('24 Zeichen');
	});

	it.each([
		['empty content', { content: '', chars: 1234 }, '1.234 Zeichen'],
		['no content at all', { content: undefined, chars: undefined }, '0 Zeichen']
	])('falls back to the event’s count for %s', (_, extra, text) => {
		const { container } = renderCard({ preview: preview(extra) });
		expect(container.querySelector('.facts')?.textContent).toContain(text);
	});

	it('copies the content into the edit on first edit and marks a changed text', async () => {
		const { container, decision } = renderCard();
		expect(container.querySelector('.badge')).toBeNull();
		await fireEvent.click(screen.getByRole('button', { name: 'Bearbeiten' }));
		expect(decision.edited).toBe('# Bericht\n\nUmsatz stieg.');
		const editor = screen.getByRole('textbox', { name: 'Bearbeiten' });
		await fireEvent.input(editor, { target: { value: '# Neu' } });
		expect(decision.edited).toBe('# Neu');
		expect(screen.getByText('bearbeitet')).toBeTruthy();
		expect(container.querySelector('.facts')?.textContent).toContain('5 Zeichen');
		await fireEvent.click(screen.getByRole('button', { name: 'Vorschau' }));
		expect(container.querySelector('.markdown h1')?.textContent).toBe('Neu');
	});

	it('keeps an edit when the edit mode is entered again', async () => {
		const { decision } = renderCard({ decision: fields({ edited: 'mein Text' }) });
		await fireEvent.click(screen.getByRole('button', { name: 'Bearbeiten' }));
		expect(decision.edited).toBe('mein Text');
	});

	it('offers the seven note types and an entity field only for people and companies', async () => {
		const { decision } = renderCard();
		const select = screen.getByRole('combobox', { name: /Anlegen als/ }) as HTMLSelectElement;
		expect([...select.options].map((o) => o.textContent)).toEqual([
			'Notiz',
			'Person',
			'Firma',
			'Quelle',
			'E-Mail',
			'Termin',
			'Deal/Angebot'
		]);
		expect(screen.queryByPlaceholderText('Name (Person/Firma)')).toBeNull();
		await fireEvent.change(select, { target: { value: 'company' } });
		expect(decision.pushType).toBe('company');
		await fireEvent.input(screen.getByPlaceholderText('Name (Person/Firma)'), {
			target: { value: 'ACME' }
		});
		expect(decision.entityName).toBe('ACME');
	});

	it('toggles the priority', async () => {
		const { decision } = renderCard();
		const toggle = screen.getByRole('button', { name: /Wichtig/ });
		expect(toggle.textContent).toContain('☆');
		await fireEvent.click(toggle);
		expect(decision.priority).toBe(true);
		expect(toggle.textContent).toContain('★');
	});

	it.each([
		['all clear', clearSpans, fields({ pushType: 'person', priority: true }), 0],
		['no spans at all', undefined, fields({ pushType: 'note' }), 1],
		['a low type', { ...clearSpans, detected_type: { start: 0, end: 1, confidence: 'low' } }, fields(), 1],
		['entity unclear, shown with its field', { detected_type: clearSpans.detected_type }, fields({ pushType: 'person' }), 1],
		['priority unclear, but off', { detected_type: clearSpans.detected_type }, fields(), 0],
		['priority unclear and on', { detected_type: clearSpans.detected_type }, fields({ priority: true }), 1]
	])('marks unclear proposals: %s', (_, spans, decision, marks) => {
		renderCard({ preview: preview({ source_spans: spans }), decision });
		expect(screen.queryAllByText('nicht sicher zuordenbar')).toHaveLength(marks);
	});

	const three = [profile('p1', 'Privat'), profile('p2', 'Team'), profile('p3', 'Archiv')];
	it.each([
		['one profile, named as the target', [profile('p1', 'Privat')], 'p1', {}, null],
		['the default named', three, 'p2', {}, ['Standard (Team)', 'Privat', 'Archiv']],
		['an unknown default', [profile('p1', 'Privat'), profile('p2', 'Team')], 'gone', {}, ['Standard (Privat)', 'Team']],
		// The default moved to Team while the preview of a session begun in Privat waits.
		['the session’s own base, not today’s default', three, 'p2', { gbrain: 'p1' }, ['Standard (Privat)', 'Team', 'Archiv']],
		['a session in the default', three, 'p2', { gbrain: 'p2' }, ['Standard (Team)', 'Privat', 'Archiv']],
		// Settings removed the session's base while its preview waits: the push is refused, so the
		// label keeps the removed id instead of naming a base the push will not go to.
		['a session base removed since', three, 'p2', { gbrain: 'weg' }, ['Standard (weg — nicht mehr eingerichtet)', 'Privat', 'Team', 'Archiv']],
		['a session begun with no default', three, 'p2', { gbrain: '' }, ['Standard (Team)', 'Privat', 'Archiv']]
	])('offers a target knowledge base: %s', (_, profiles, defaultGbrain, extra, options) => {
		renderCard({ profiles, defaultGbrain, preview: preview(extra) });
		const select = screen.queryByRole('combobox', { name: /Ziel-Brain/ }) as HTMLSelectElement | null;
		expect(select && [...select.options].map((o) => o.textContent)).toEqual(options);
		if (select) expect(select.options[0].value).toBe('');
	});

	// A resent record's base is preset as the choice: the card names it, removed or not.
	it.each([
		['the session’s own base, preset by the queue', 'p1', { gbrain: 'p1' }, 'Standard (Privat)'],
		['another base', 'p3', { gbrain: 'p1' }, 'Archiv'],
		['a base removed since', 'alt', { gbrain: 'p1' }, 'alt — nicht mehr eingerichtet']
	])('names the preset target: %s', (_, base, extra, shown) => {
		const decision = decisionFor(preview(extra), '', base);
		renderCard({ profiles: three, defaultGbrain: 'p2', preview: preview(extra), decision });
		const select = screen.getByRole('combobox', { name: /Ziel-Brain/ }) as HTMLSelectElement;
		expect(select.selectedOptions[0]?.textContent).toBe(shown);
	});

	it('names the target when only one base is set up', () => {
		renderCard({ preview: preview({ gbrain: 'p1' }) });
		expect(document.querySelector('.target')?.textContent).toBe('Ziel-Brain: Privat');
	});

	describe('person card', () => {
		const person = '## Name\nAnna Beispiel\n\n## Firma / Organisation\nACME';

		it('shows the five fields, marks the empty ones and has no edit toggle', () => {
			renderCard({ preview: preview({ content: person }), decision: fields({ pushType: 'person' }) });
			expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe(
				'Anna Beispiel'
			);
			expect(screen.getAllByText('leer')).toHaveLength(3);
			expect(screen.queryByRole('button', { name: 'Bearbeiten' })).toBeNull();
		});

		it('writes every section when one field changes', async () => {
			const { decision } = renderCard({
				preview: preview({ content: person }),
				decision: fields({ pushType: 'person' })
			});
			await fireEvent.input(screen.getByRole('textbox', { name: /^Kontakt/ }), {
				target: { value: 'anna@example.com' }
			});
			expect(decision.edited).toBe(
				'## Name\nAnna Beispiel\n\n## Rolle / Position\n\n\n## Firma / Organisation\nACME\n\n' +
					'## Kontakt\nanna@example.com\n\n## Kontext\n'
			);
		});

		it('is not shown without a Name heading', () => {
			const { container } = renderCard({
				preview: preview({ content: '# Anna\nkennt Bob' }),
				decision: fields({ pushType: 'person' })
			});
			expect(screen.queryByRole('textbox', { name: 'Name' })).toBeNull();
			expect(container.querySelector('.markdown')).not.toBeNull();
			expect(screen.getByRole('button', { name: 'Bearbeiten' })).toBeTruthy();
		});
	});
});
