import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { arrangeExport, exportOutcomes, expectExportShown } from '$lib/exportReveal.fixture';
import { locale, setPlatform } from '$lib/i18n';
import { buildFollowupQuestion } from '$lib/think';
import type { GbrainProfile, HistoryRow } from '$lib/types';
import Dashboard from './Dashboard.svelte';

vi.mock('$lib/commands', () => ({
	ahaStatus: vi.fn(),
	brainAnomalies: vi.fn(),
	brainContradictions: vi.fn(),
	brainOnThisDay: vi.fn(),
	brainStats: vi.fn(),
	brainThink: vi.fn(),
	brainThinkAll: vi.fn(),
	brainThinkCancel: vi.fn(async () => null),
	captureScreenshotCmd: vi.fn(async () => null),
	exportAnswerMarkdown: vi.fn(),
	followupDone: vi.fn(),
	followupsList: vi.fn(),
	getSettings: vi.fn(),
	mcpEndpoints: vi.fn(),
	openMeetingWindow: vi.fn(async () => null),
	openQuicknoteWindow: vi.fn(async () => null),
	privacyStatus: vi.fn(),
	revealPath: vi.fn(async () => {}),
	startMeetingForEvent: vi.fn(async () => null),
	upcomingCalendarEvents: vi.fn(),
	openUrl: vi.fn(async () => {})
}));

const mocked = vi.mocked(commands);
const notBuilt = () => Promise.reject('nicht gebaut');

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
	mocked.ahaStatus.mockResolvedValue({ eligible: false });
	mocked.brainContradictions.mockResolvedValue({ contradictions: [] });
	mocked.brainOnThisDay.mockResolvedValue([]);
	mocked.brainStats.mockResolvedValue({ online: true, latency_ms: 3, stats: { page_count: 10 } });
	mocked.getSettings.mockResolvedValue({});
	mocked.followupsList.mockResolvedValue([]);
	mocked.brainAnomalies.mockResolvedValue([]);
	mocked.upcomingCalendarEvents.mockResolvedValue([]);
	mocked.mcpEndpoints.mockImplementation(notBuilt);
	mocked.privacyStatus.mockImplementation(notBuilt);
});

afterEach(() => vi.resetAllMocks());

const settle = () =>
	act(async () => {
		for (let i = 0; i < 20; i++) await Promise.resolve();
	});

const profiles: GbrainProfile[] = [
	{ id: 'p1', name: 'Privat', url: 'stdio:gbrain serve' },
	{ id: 'p2', name: 'Team', url: 'https://team' }
];
const pushed: HistoryRow = { id: 1, status: 'ok', ts: Date.now(), name: 'a.md', method: 'text', chars: 10 };

async function show(history: HistoryRow[] = [pushed], gbrainProfiles: GbrainProfile[] = profiles.slice(0, 1)) {
	const onOpenNote = vi.fn();
	render(Dashboard, {
		history,
		gbrainProfiles,
		defaultGbrain: 'p1',
		onOpenDetail: vi.fn(),
		onShowHistory: vi.fn(),
		onOpenNote
	});
	await settle();
	return { onOpenNote };
}

const input = () => screen.getByRole('textbox') as HTMLTextAreaElement;

async function askQuestion(text: string) {
	await fireEvent.input(input(), { target: { value: text } });
	await fireEvent.click(screen.getByRole('button', { name: 'Fragen' }));
	await settle();
}

describe('overview', () => {
	it('greets an empty history and still offers the ask box', async () => {
		await show([]);
		expect(screen.getByText('Willkommen bei Parloom')).toBeTruthy();
		expect(screen.queryByText('Pushes gesamt')).toBeNull();
		expect(screen.queryByText('Letzte Aktivität')).toBeNull();
		expect(screen.getByRole('heading', { name: 'Dein Second Brain fragen' })).toBeTruthy();
		expect(screen.queryByRole('combobox')).toBeNull();
	});

	it('shows the figures, the status card and no MCP block when the endpoints are not there', async () => {
		await show();
		expect(screen.getByText('Pushes gesamt')).toBeTruthy();
		expect(screen.getByText(/online 3 ms/)).toBeTruthy();
		expect(screen.getByText(/10 Seiten/)).toBeTruthy();
		expect(screen.queryByText('MCP-Adressen')).toBeNull();
		expect(screen.queryByText('Verbund', { exact: false })).toBeNull();
	});

	it('names under its stage each port of our model servers that another program holds', async () => {
		mocked.privacyStatus.mockResolvedValue({
			extraction: { default_provider: 'claude' },
			search: { state: 'local', ports_taken: [8766, 8767] },
			synthesis: { state: 'local', ports_taken: [] }
		});
		await show();
		const rows = screen
			.getByRole('heading', { name: 'Privatsphäre-Status' })
			.parentElement!.querySelectorAll('li');
		expect([...rows].map((row) => row.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
			'Extraktion: Claude (Cloud)',
			'Suche: lokal auf diesem Gerät',
			'Suche: Port 8766 ist von einem anderen Programm belegt',
			'Suche: Port 8767 ist von einem anderen Programm belegt',
			'Antworten: lokal auf diesem Gerät'
		]);
	});

	it('with two knowledge bases adds the federation line and the target select', async () => {
		mocked.brainStats.mockImplementation(async (profile) =>
			profile === 'p2' ? Promise.reject('offline') : { online: true, stats: { page_count: 10 } }
		);
		await show([pushed], profiles);
		expect(screen.getByText(/Verbund: 1 von 2 Brains erreichbar/).textContent).toContain('10 Seiten gesamt');
		const select = screen.getByRole('combobox') as HTMLSelectElement;
		expect([...select.options].map((o) => o.textContent)).toEqual(['Alle Brains (Verbund)', 'Privat', 'Team']);
	});

	it.each([
		['high', 'hoch', 'cx-high'],
		['hoch', 'hoch', 'cx-high'],
		['medium', 'mittel', 'cx-medium'],
		['mittel', 'mittel', 'cx-medium'],
		['low', 'gering', 'cx-low'],
		['gering', 'gering', 'cx-low']
	])('names a contradiction of severity %j by its word', async (given, word, style) => {
		mocked.brainContradictions.mockResolvedValue({
			contradictions: [{ severity: given, a: { slug: 'budget' }, b: { slug: 'budget-2' } }]
		});
		const { onOpenNote } = await show();
		expect(screen.getByText(word).className).toContain(style);
		await fireEvent.click(screen.getByRole('button', { name: 'budget-2' }));
		expect(onOpenNote).toHaveBeenCalledWith({ base: 'p1', slug: 'budget-2' });
	});

	it('draws only the contradictions in view of a long list', async () => {
		mocked.brainContradictions.mockResolvedValue({
			contradictions: Array.from({ length: 5000 }, (_, i) => ({
				severity: 'low',
				a: { slug: `a${i}` },
				b: { slug: `b${i}` }
			}))
		});
		await show();
		expect(document.querySelectorAll('.cx-list li').length).toBeLessThan(40);
		expect(screen.getByRole('button', { name: 'a0' })).toBeTruthy();
		expect(screen.queryByRole('button', { name: 'a3000' })).toBeNull();
	});
});

describe('ask box', () => {
	it('keeps the question and shows the error when the brain fails', async () => {
		mocked.brainThink.mockRejectedValue('Es läuft bereits eine Anfrage');
		await show();
		await askQuestion('Wo ist Anna?');
		expect(input().value).toBe('Wo ist Anna?');
		expect(screen.getByText('Es läuft bereits eine Anfrage')).toBeTruthy();
	});

	it('answers with source chips and sends the earlier turns with the fourth question', async () => {
		mocked.brainThink.mockImplementation(async (_profile, question) =>
			JSON.stringify({ answer: `Antwort auf ${question.length}`, citations: ['anna'] })
		);
		const { onOpenNote } = await show();
		for (const q of ['eins', 'zwei', 'drei']) await askQuestion(q);
		await fireEvent.click(screen.getAllByRole('button', { name: 'anna' })[0]);
		expect(onOpenNote).toHaveBeenCalledWith({ base: 'p1', slug: 'anna' });

		await askQuestion('vier');
		const sent = mocked.brainThink.mock.calls.map(([, question]) => question);
		const answers = sent.slice(0, 3).map((q) => `Antwort auf ${q.length}`);
		const earlier = ['eins', 'zwei', 'drei'].map((question, i) => ({ question, answer: answers[i] }));
		expect(sent[3]).toBe(buildFollowupQuestion(earlier, 'vier', 'de'));
		expect(sent[0]).toBe('eins');
		expect(input().value).toBe('');
	});

	it.each(exportOutcomes('/dl/antwort.md'))('exporting an answer: %s', async (_, outcome) => {
		mocked.brainThink.mockResolvedValue('Ja.');
		arrangeExport(outcome, mocked.exportAnswerMarkdown, mocked.revealPath);
		await show();
		await askQuestion('Wer?');
		await fireEvent.click(screen.getByRole('button', { name: 'Exportieren' }));
		await settle();
		expectExportShown(outcome);
	});

	it('asks the default once the settings removed the target of a conversation, whose turns keep theirs', async () => {
		mocked.brainThink.mockResolvedValue(JSON.stringify({ answer: 'Ja.', citations: ['anna'] }));
		const onOpenNote = vi.fn();
		const props = { history: [pushed], defaultGbrain: 'p1', onOpenDetail: vi.fn(), onShowHistory: vi.fn(), onOpenNote };
		const { rerender } = render(Dashboard, { ...props, gbrainProfiles: profiles });
		await settle();
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'p2' } });
		await askQuestion('eins');
		await rerender({ ...props, gbrainProfiles: profiles.slice(0, 1) });
		await settle();
		await askQuestion('zwei');
		expect(mocked.brainThink.mock.calls.map(([profile]) => profile)).toEqual(['p2', 'p1']);
		await fireEvent.click(screen.getAllByRole('button', { name: 'anna' })[0]);
		expect(onOpenNote).toHaveBeenCalledWith({ base: 'p2', slug: 'anna' });
	});

	it('asks every knowledge base and shows the one that failed, then locks the target', async () => {
		mocked.brainThinkAll.mockResolvedValue([
			{ profile: 'p1', name: 'Privat', ok: true, answer: 'Ja.', error: '' },
			{ profile: 'p2', name: 'Team', ok: false, answer: '', error: 'offline' }
		]);
		await show([pushed], profiles);
		const select = screen.getByRole('combobox') as HTMLSelectElement;
		await fireEvent.change(select, { target: { value: '__all__' } });
		await askQuestion('Alles klar?');
		expect(mocked.brainThinkAll).toHaveBeenCalledWith('Alles klar?');
		expect(screen.getByText('keine Antwort: offline').tagName).toBe('EM');
		expect(select.disabled).toBe(true);
		await fireEvent.click(screen.getByRole('button', { name: 'Neues Gespräch' }));
		expect(select.disabled).toBe(false);
	});
});

describe('schedule panels', () => {
	const item = (id: string, due: string, title = '') => ({
		id,
		slug: `slug-${id}`,
		title,
		text: `Punkt ${id}`,
		due,
		created: '',
		status: 'open',
		notified: false
	});
	const today = new Date().toISOString().slice(0, 10);

	it('a done follow-up leaves the list; a failed one stays with its button back', async () => {
		mocked.followupsList.mockResolvedValue([item('a', today, 'Projekt'), item('b', '')]);
		let finish: (value: null) => void = () => {};
		mocked.followupDone.mockImplementationOnce(() => new Promise((resolve) => (finish = resolve)));
		mocked.followupDone.mockRejectedValueOnce('Erinnerung konnte nicht gespeichert werden: voll');
		await show();
		const panel = document.querySelector('.panel.followups') as HTMLElement;
		expect(panel.textContent).toContain('—');
		expect(screen.getByText('· Projekt').getAttribute('title')).toBe('slug-a');
		const [first, second] = screen.getAllByRole('button', { name: 'Erledigt' });
		await fireEvent.click(first);
		expect(mocked.followupDone).toHaveBeenCalledWith('a');
		expect(screen.getByRole('button', { name: '…' }).hasAttribute('disabled')).toBe(true);
		finish(null);
		await settle();
		expect(screen.queryByText('Punkt a')).toBeNull();
		await fireEvent.click(second);
		await settle();
		expect(screen.getByText('Punkt b')).toBeTruthy();
		expect(screen.getByRole('button', { name: 'Erledigt' }).hasAttribute('disabled')).toBe(false);
	});

	it('without follow-ups or hints those panels stay away; the digest panel is always there', async () => {
		mocked.followupsList.mockRejectedValue('kaputt');
		await show([{ ...pushed, ts: Date.now() - 10 * 86400000 }]);
		expect(document.querySelector('.panel.followups')).toBeNull();
		expect(document.querySelector('.panel.anomalies')).toBeNull();
		expect(screen.getByText('Diese Woche noch nichts', { exact: false })).toBeTruthy();
	});

	it('lists the first five appointments and accompanies one with its title and participants', async () => {
		const events = [
			{ title: 'Planung', when: '17.12.26 09:00', participants: ['Anna', 'Ben'] },
			...[2, 3, 4, 5, 6].map((n) => ({ title: `Termin ${n}`, when: `${n}.1.27 10:00`, participants: [] }))
		];
		mocked.upcomingCalendarEvents.mockResolvedValue(events);
		await show();
		const panel = document.querySelector('.panel.upcoming') as HTMLElement;
		expect(panel.querySelector('h3')?.textContent).toBe('Anstehende Termine');
		const lines = [...panel.querySelectorAll('li')].map((line) => line.querySelector('.text')?.textContent?.trim());
		expect(lines).toEqual([
			'Planung 17.12.26 09:00 · 2 Teilnehmer',
			'Termin 2 2.1.27 10:00',
			'Termin 3 3.1.27 10:00',
			'Termin 4 4.1.27 10:00',
			'Termin 5 5.1.27 10:00'
		]);
		expect(mocked.upcomingCalendarEvents).toHaveBeenCalledTimes(1);
		const buttons = within(panel).getAllByRole('button', { name: 'Termin begleiten' });
		expect(buttons).toHaveLength(5);
		await fireEvent.click(buttons[0]);
		expect(mocked.startMeetingForEvent).toHaveBeenCalledWith('Planung', ['Anna', 'Ben']);
		mocked.startMeetingForEvent.mockRejectedValueOnce('Fenster fehlt');
		await fireEvent.click(buttons[1]);
		await settle();
		expect(mocked.startMeetingForEvent).toHaveBeenLastCalledWith('Termin 2', []);
		expect(document.querySelector('.panel.upcoming')).toBeTruthy();
	});

	it.each([
		['no appointments', () => mocked.upcomingCalendarEvents.mockResolvedValue([])],
		['a failing calendar', () => mocked.upcomingCalendarEvents.mockRejectedValue('Kalender gesperrt')]
	])('with %s the appointments panel stays away', async (_, answer) => {
		answer();
		await show();
		expect(document.querySelector('.panel.upcoming')).toBeNull();
	});

	it('with anomaly hints off the engine is not asked; a hint with a page opens it', async () => {
		localStorage.clear();
		mocked.getSettings.mockResolvedValue({ anomalies_enabled: false });
		await show();
		expect(mocked.brainAnomalies).not.toHaveBeenCalled();

		mocked.getSettings.mockResolvedValue({});
		mocked.brainAnomalies.mockResolvedValue([{ count: 5, cohort_value: 'Reise', baseline_mean: 1.25, page_slugs: ['rom'] }]);
		cleanup();
		const { onOpenNote } = await show();
		expect(mocked.brainAnomalies).toHaveBeenCalledWith('p1');
		await fireEvent.click(screen.getByRole('button', { name: '5× Reise (sonst ⌀ 1,3)' }));
		expect(onOpenNote).toHaveBeenCalledWith({ base: 'p1', slug: 'rom' });
		localStorage.clear();
	});

	it('a gap search that fails keeps its button; one that answers replaces it', async () => {
		mocked.brainThink.mockRejectedValueOnce('GBrain antwortet nicht');
		mocked.brainThink.mockResolvedValueOnce(JSON.stringify({ answer: '', gaps: ['Verträge', 'Kunden'] }));
		await show();
		await fireEvent.click(screen.getByRole('button', { name: 'Wissenslücke aufdecken' }));
		await settle();
		expect(screen.getByText('GBrain antwortet nicht')).toBeTruthy();
		expect(mocked.brainThink).toHaveBeenCalledWith('p1', expect.stringContaining('Welche wichtigen Themen'));
		await fireEvent.click(screen.getByRole('button', { name: 'Wissenslücke aufdecken' }));
		await settle();
		expect(screen.getByText('Größte Lücken:')).toBeTruthy();
		expect(screen.getByText('Kunden')).toBeTruthy();
		expect(screen.queryByRole('button', { name: 'Wissenslücke aufdecken' })).toBeNull();
	});
});
