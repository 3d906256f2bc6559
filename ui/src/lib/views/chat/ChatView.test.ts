import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { arrangeExport, exportOutcomes, expectExportShown } from '$lib/exportReveal.fixture';
import { loadLanguage, locale } from '$lib/i18n';
import { settle } from '$lib/testing';
import type { EngineEvent } from '$lib/types';
import ChatView from './ChatView.svelte';
import { chatState } from './chatState';

vi.mock('$lib/commands', () => ({
	brainStats: vi.fn(),
	brainThink: vi.fn(),
	brainThinkAll: vi.fn(),
	brainThinkCancel: vi.fn(async () => null),
	exportAnswerMarkdown: vi.fn(),
	revealPath: vi.fn(async () => {}),
	startAutoSession: vi.fn(),
	quickNote: vi.fn(async () => 'korrektur'),
	pickFiles: vi.fn(async () => []),
	openUrl: vi.fn(),
	listenEngineEvent: vi.fn()
}));

const mocked = vi.mocked(commands);
const profiles = [
	{ id: 'team', name: 'Team', url: 'stdio:team' },
	{ id: 'privat', name: 'Privat', url: 'stdio:privat' }
];
let engine: (event: EngineEvent) => void;
let session: number;

beforeEach(() => {
	locale.set('de');
	Object.assign(chatState, { items: [], profile: '', seq: 0, initialized: false });
	session = 1;
	mocked.brainStats.mockResolvedValue({ online: true, stats: { page_count: 3 } });
	mocked.startAutoSession.mockImplementation(async () => session++);
	mocked.listenEngineEvent.mockImplementation(async (callback) => {
		engine = callback;
		return () => {};
	});
});

afterEach(() => vi.resetAllMocks());

async function mount(props: { droppedFiles?: string[]; gbrainProfiles?: typeof profiles } = {}) {
	const onOpenNote = vi.fn();
	const view = render(ChatView, { gbrainProfiles: profiles, defaultGbrain: 'team', onOpenNote, ...props });
	await settle();
	return { ...view, onOpenNote };
}

async function ask(question: string) {
	await fireEvent.input(screen.getByRole('textbox', { name: /Schreib deinem Brain/ }), {
		target: { value: question }
	});
	await fireEvent.click(screen.getByRole('button', { name: 'Senden' }));
	await settle();
}

const emit = async (event: Partial<EngineEvent>) => {
	engine(event as EngineEvent);
	await settle();
};

describe('ChatView', () => {
	it('opens with the focus in its field', async () => {
		await mount();
		expect(document.activeElement).toBe(screen.getByRole('textbox', { name: /Schreib deinem Brain/ }));
	});

	it('drops a question left running when the view was switched away, keeps earlier turns', async () => {
		mocked.brainThink.mockResolvedValueOnce('{"answer":"Eins."}');
		const first = await mount();
		await ask('Erste Frage?');
		mocked.brainThink.mockImplementationOnce(() => new Promise(() => {}));
		await ask('Offene Frage?');
		expect(screen.getByText('Dein Brain denkt nach …')).toBeTruthy();
		first.unmount();

		await mount();
		expect(screen.getByText('Erste Frage?')).toBeTruthy();
		expect(screen.queryByText('Offene Frage?')).toBeNull();
		expect(screen.queryByText('Dein Brain denkt nach …')).toBeNull();
	});

	it('mentions a pushed attachment once, to the next question, and pushes into the chosen base', async () => {
		mocked.pickFiles.mockResolvedValueOnce(['/docs/Bericht Q3.pdf']);
		mocked.brainThink.mockResolvedValue('Antwort');
		await mount();
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'privat' } });
		await fireEvent.click(screen.getByRole('button', { name: 'Dokument anhängen' }));
		await settle();
		expect(mocked.startAutoSession).toHaveBeenCalledWith(['/docs/Bericht Q3.pdf'], 'privat');
		await emit({ event: 'pushed', session: 1, slug: 'bericht-q3' });
		expect(screen.getByText(/ins Brain aufgenommen/)).toBeTruthy();

		await ask('Was steht drin?');
		expect(mocked.brainThink).toHaveBeenLastCalledWith(
			'privat',
			'Frisch angehängt (jetzt Teil deines Brains): Bericht Q3\n\nWas steht drin?'
		);
		await ask('Und sonst?');
		expect(mocked.brainThink.mock.lastCall?.[1]).not.toMatch(/Frisch angehängt/);
	});

	it('sends attachments of the all-brains chat without a target', async () => {
		mocked.pickFiles.mockResolvedValueOnce(['/a.txt']);
		await mount();
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: '__all__' } });
		await fireEvent.click(screen.getByRole('button', { name: 'Dokument anhängen' }));
		await settle();
		expect(mocked.startAutoSession).toHaveBeenCalledWith(['/a.txt'], undefined);
	});

	it('shows an aborted attachment as failed with "abgebrochen"', async () => {
		const view = await mount({ droppedFiles: [] });
		await view.rerender({ droppedFiles: ['/in/memo.m4a'] });
		await settle();
		await emit({ event: 'session_done', session: 1, aborted: true });
		const row = view.container.querySelector('.upload');
		expect(row?.className).toMatch(/status-failed/);
		expect(row?.getAttribute('title')).toBe('abgebrochen');
		expect(row?.textContent).toMatch(/Aufnahme fehlgeschlagen/);
	});

	it('follows an attachment whose events arrive before its session id', async () => {
		let answer!: (id: number) => void;
		mocked.startAutoSession.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
		const view = await mount({ droppedFiles: [] });
		await view.rerender({ droppedFiles: ['/in/a.pdf'] });
		await settle();
		await emit({ event: 'pushed', session: 7, slug: 'a' });
		await emit({ event: 'session_done', session: 7, aborted: false });
		await emit({ event: 'failed', session: 8, error: 'fremd' });
		answer(7);
		await settle();
		expect(view.container.querySelector('.upload')?.className).toMatch(/status-done/);
	});

	it('attaches only files dropped since it was created', async () => {
		const view = await mount({ droppedFiles: ['/a.pdf', '/b.pdf'] });
		expect(mocked.startAutoSession).not.toHaveBeenCalled();
		await view.rerender({ droppedFiles: ['/a.pdf', '/b.pdf', '/c.pdf'] });
		await settle();
		expect(mocked.startAutoSession.mock.calls).toEqual([[['/c.pdf'], 'team']]);
	});

	it('keeps the input empty after a failed question and shows the error', async () => {
		mocked.brainThink.mockRejectedValueOnce('Es läuft bereits eine Anfrage');
		await mount();
		await ask('Frage?');
		expect(screen.getByText('Es läuft bereits eine Anfrage')).toBeTruthy();
		expect((screen.getByRole('textbox', { name: /Schreib deinem Brain/ }) as HTMLTextAreaElement).value).toBe('');
		expect(screen.queryByText('Frage?')).toBeNull();
	});

	it('sends a correction as a note into the target, or with files only just attaches them', async () => {
		mocked.brainThink.mockResolvedValue('Am Montag.');
		await mount();
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'privat' } });
		await ask('Wann?');
		await fireEvent.click(screen.getByRole('button', { name: 'Antwort stimmt nicht?' }));
		await fireEvent.input(screen.getByRole('textbox', { name: /Korrektur oder fehlende/ }), {
			target: { value: ' Am Freitag. ' }
		});
		await fireEvent.click(screen.getByRole('button', { name: 'Ins Brain übernehmen' }));
		await settle();
		expect(mocked.quickNote).toHaveBeenCalledWith(
			'# Korrektur zu einer Brain-Antwort\n\n**Frage:** Wann?\n\n**Als unzutreffend markierte Antwort:**\nAm Montag.\n\n**Korrektur / Ergänzung:**\nAm Freitag.',
			'note',
			'privat'
		);
		expect(screen.getByText(/Danke — Korrektur ins Brain aufgenommen/)).toBeTruthy();

		await ask('Noch was?');
		const buttons = screen.getAllByRole('button', { name: 'Antwort stimmt nicht?' });
		await fireEvent.click(buttons[0]);
		mocked.pickFiles.mockResolvedValueOnce(['/erklaerung.pdf', '/erklaerung.pdf']);
		await fireEvent.click(screen.getByRole('button', { name: 'Datei hinzufügen' }));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Ins Brain übernehmen' }));
		await settle();
		expect(mocked.quickNote).toHaveBeenCalledTimes(1);
		expect(mocked.startAutoSession).toHaveBeenCalledWith(['/erklaerung.pdf'], 'privat');
		expect(screen.getAllByText(/Danke — Korrektur/)).toHaveLength(2);
	});

	it.each([
		{ after: 'its own failure', question: undefined, note: 'Notiz kaputt', kept: false },
		{ after: 'a failed question', question: 'Frage kaputt', note: undefined, kept: true }
	])('cancelling a correction after $after clears only the correction’s error', async ({ question, note, kept }) => {
		mocked.brainThink.mockResolvedValueOnce('Am Montag.');
		if (question) mocked.brainThink.mockRejectedValueOnce(question);
		if (note) mocked.quickNote.mockRejectedValueOnce(note);
		await mount();
		await ask('Wann?');
		if (question) await ask('Und?');
		await fireEvent.click(screen.getByRole('button', { name: 'Antwort stimmt nicht?' }));
		await fireEvent.input(screen.getByRole('textbox', { name: /Korrektur oder fehlende/ }), {
			target: { value: 'Am Freitag.' }
		});
		if (note) {
			await fireEvent.click(screen.getByRole('button', { name: 'Ins Brain übernehmen' }));
			await settle();
		}
		const failure = (question ?? note)!;
		expect(screen.getByText(failure)).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
		expect(screen.queryByText(failure) !== null).toBe(kept);
	});

	it('acts on a turn in the base that answered it after the selector moved', async () => {
		mocked.brainThink.mockResolvedValue(JSON.stringify({ answer: 'Frag [[anna]].', citations: ['bert'] }));
		const { onOpenNote } = await mount();
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'privat' } });
		await ask('Wer?');
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'team' } });
		await settle();

		await fireEvent.click(screen.getByText('anna'));
		await fireEvent.click(screen.getByRole('button', { name: 'bert' }));
		expect(onOpenNote.mock.calls).toEqual([[{ base: 'privat', slug: 'anna' }], [{ base: 'privat', slug: 'bert' }]]);

		await fireEvent.click(screen.getByRole('button', { name: 'Antwort stimmt nicht?' }));
		await fireEvent.input(screen.getByRole('textbox', { name: /Korrektur oder fehlende/ }), {
			target: { value: 'Anna ist weg.' }
		});
		mocked.pickFiles.mockResolvedValueOnce(['/beleg.pdf']);
		await fireEvent.click(screen.getByRole('button', { name: 'Datei hinzufügen' }));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Ins Brain übernehmen' }));
		await settle();
		expect(mocked.quickNote.mock.lastCall?.[2]).toBe('privat');
		expect(mocked.startAutoSession).toHaveBeenLastCalledWith(['/beleg.pdf'], 'privat');
	});

	const three = [...profiles, { id: 'archiv', name: 'Archiv', url: 'stdio:archiv' }];
	const left = three.filter((profile) => profile.id !== 'privat');
	it.each([
		{
			when: 'while the chat is shown',
			start: async () => {
				const view = await mount({ gbrainProfiles: three });
				await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'privat' } });
				await ask('Wer?');
				await view.rerender({ gbrainProfiles: left });
				await settle();
			}
		},
		{
			when: 'while the chat was away',
			start: async () => {
				const first = await mount({ gbrainProfiles: three });
				await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'privat' } });
				await ask('Wer?');
				first.unmount();
				await mount({ gbrainProfiles: left });
				await settle();
			}
		}
	])('moves a target the settings removed to the default $when', async ({ start }) => {
		mocked.brainThink.mockResolvedValue('Anna.');
		await start();
		expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('team');
		expect(mocked.brainStats).toHaveBeenLastCalledWith('team');

		await ask('Und jetzt?');
		expect(mocked.brainThink).toHaveBeenLastCalledWith('team', expect.stringContaining('Und jetzt?'));
		mocked.pickFiles.mockResolvedValueOnce(['/neu.txt']);
		await fireEvent.click(screen.getByRole('button', { name: 'Dokument anhängen' }));
		await settle();
		expect(mocked.startAutoSession).toHaveBeenLastCalledWith(['/neu.txt'], 'team');

		// The earlier turn still belongs to the removed base: its correction is refused there.
		mocked.quickNote.mockRejectedValueOnce('Brain-Profil nicht gefunden: privat');
		await fireEvent.click(screen.getAllByRole('button', { name: 'Antwort stimmt nicht?' })[0]);
		await fireEvent.input(screen.getByRole('textbox', { name: /Korrektur oder fehlende/ }), {
			target: { value: 'Falsch.' }
		});
		await fireEvent.click(screen.getByRole('button', { name: 'Ins Brain übernehmen' }));
		await settle();
		expect(mocked.quickNote.mock.lastCall?.[2]).toBe('privat');
		expect(screen.getByText('Brain-Profil nicht gefunden: privat')).toBeTruthy();

		await fireEvent.click(screen.getByRole('button', { name: 'Neuer Chat' }));
		expect(screen.queryByText('Wer?')).toBeNull();
		expect(screen.getByText('Frag dein Brain — oder häng ein Dokument an')).toBeTruthy();
	});

	it('names an unreachable knowledge base in the page language', async () => {
		await loadLanguage('fr');
		locale.set('fr');
		mocked.brainStats.mockRejectedValueOnce('weg');
		await mount();
		expect(document.querySelector('.brain-chip')?.textContent).toContain('hors ligne');
	});

	it.each(exportOutcomes('/dl/antwort.md'))('exporting an answer: %s', async (_, outcome) => {
		mocked.brainThink.mockResolvedValue('Ja.');
		arrangeExport(outcome, mocked.exportAnswerMarkdown, mocked.revealPath);
		await mount();
		await ask('Wer?');
		await fireEvent.click(screen.getByRole('button', { name: 'Exportieren' }));
		await settle();
		expectExportShown(outcome);
	});

	it('shows an offline or empty knowledge base', async () => {
		mocked.brainStats.mockRejectedValueOnce('weg');
		await mount();
		expect(screen.getByText(/ist nicht erreichbar/)).toBeTruthy();
		mocked.brainStats.mockResolvedValueOnce({ online: true, identity: { page_count: 0 } });
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'privat' } });
		await settle();
		expect(screen.getByText(/Das aktive Brain „Privat“ ist leer/)).toBeTruthy();
	});
});
