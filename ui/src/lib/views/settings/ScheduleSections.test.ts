import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { askConfirm } from '$lib/confirm';
import { locale, setPlatform } from '$lib/i18n';
import type { Settings } from '$lib/types';
import ContextAgentSection from './ContextAgentSection.svelte';
import DigestSection from './DigestSection.svelte';
import ReportsSection from './ReportsSection.svelte';
import { SettingsPageState } from './settingsPage.svelte';
import { settle } from '$lib/pages.fixture';
import { accessibilityViolations } from '$lib/testing';

vi.mock('$lib/commands', () => ({
	digestStatus: vi.fn(),
	exportDigestMarkdown: vi.fn(),
	reportDeliveryStatus: vi.fn(),
	revealPath: vi.fn(),
	runDigestNow: vi.fn(),
	runReportNow: vi.fn(),
	saveSettings: vi.fn()
}));
vi.mock('$lib/confirm', () => ({ askConfirm: vi.fn() }));
const mocked = vi.mocked(commands);

function pageWith(settings: Settings): SettingsPageState {
	const page = new SettingsPageState();
	page.settings = settings;
	page.loaded = true;
	return page;
}

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
	mocked.revealPath.mockResolvedValue();
	mocked.saveSettings.mockResolvedValue(null);
	mocked.reportDeliveryStatus.mockResolvedValue({});
});
afterEach(() => vi.resetAllMocks());

describe('reports section', () => {
	it('a new card can be tested only with a question, or as knowledge report', async () => {
		const page = pageWith({ default_gbrain: 'privat', scheduled_reports: [] });
		render(ReportsSection, { page });
		expect(screen.getByText('Noch keine geplanten Berichte.')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: '+ Bericht' }));
		const button = () => screen.getByRole('button', { name: 'Jetzt testen' }) as HTMLButtonElement;
		expect(button().disabled).toBe(true);
		await fireEvent.input(screen.getByPlaceholderText(/Frage an dein Brain/), { target: { value: '   ' } });
		expect(button().disabled).toBe(true);
		// Weekly shows the weekday; knowledge replaces the question by its hint.
		expect(screen.getByRole('combobox', { name: 'Wochentag' })).toBe(screen.getByDisplayValue('Montag'));
		expect(await accessibilityViolations()).toEqual([]);
		await fireEvent.change(screen.getByDisplayValue('Frage-Bericht'), { target: { value: 'knowledge' } });
		expect(screen.queryByPlaceholderText(/Frage an dein Brain/)).toBeNull();
		expect(button().disabled).toBe(false);
		await fireEvent.change(screen.getByDisplayValue('Wöchentlich'), { target: { value: 'daily' } });
		expect(screen.queryByDisplayValue('Montag')).toBeNull();
		expect(page.settings.scheduled_reports?.[0]).toMatchObject({ kind: 'knowledge', frequency: 'daily', hour: 8 });
	});

	it('tests the unsaved card, shows path and webhook, reveals the file and reloads the deliveries', async () => {
		const report = {
			id: 'r1',
			label: '  ',
			question: 'Was lief?',
			frequency: 'weekly',
			weekday: 5,
			hour: 9,
			enabled: true,
			webhook_url: ' https://hook.example/x ',
			kind: ''
		};
		const page = pageWith({ default_gbrain: 'privat', scheduled_reports: [report] });
		let answer: (value: unknown) => void = () => {};
		mocked.runReportNow.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
		mocked.reportDeliveryStatus.mockResolvedValue({ r1: { when: 1742040000, ok: false, detail: 'HTTP 500' } });
		render(ReportsSection, { page });
		await fireEvent.click(screen.getByRole('button', { name: 'Jetzt testen' }));
		expect(mocked.runReportNow).toHaveBeenCalledWith('privat', 'r1', 'Bericht', 'Was lief?', 'https://hook.example/x', '', 'weekly');
		expect((screen.getByRole('button', { name: 'Frage läuft …' }) as HTMLButtonElement).disabled).toBe(true);
		answer({ path: '/home/u/Downloads/parloom-bericht-x-1.md', webhook_ok: false, webhook_detail: 'HTTP 500' });
		await settle();
		const line = screen.getByText('/home/u/Downloads/parloom-bericht-x-1.md · Webhook-Fehler: HTTP 500');
		expect(line.classList.contains('err')).toBe(true);
		expect(mocked.revealPath).toHaveBeenCalledWith('/home/u/Downloads/parloom-bericht-x-1.md');
		const when = new Intl.DateTimeFormat('de', { dateStyle: 'medium', timeStyle: 'short' }).format(1742040000 * 1000);
		expect(screen.getByText(`Webhook: Zustellung fehlgeschlagen (${when}) — HTTP 500`)).toBeTruthy();

		mocked.runReportNow.mockRejectedValueOnce('GBrain antwortet nicht');
		await fireEvent.click(screen.getByRole('button', { name: 'Jetzt testen' }));
		await settle();
		expect(screen.queryByText(/parloom-bericht-x-1/)).toBeNull();
		expect(screen.getByText('GBrain antwortet nicht').classList.contains('err')).toBe(true);
		expect(mocked.revealPath).toHaveBeenCalledTimes(1);
	});

	it('the ✕ removes its own card', async () => {
		const card = (id: string) => ({ id, label: id, question: 'q', frequency: 'daily', weekday: 1, hour: 8, enabled: true, webhook_url: '', kind: '' });
		const page = pageWith({ scheduled_reports: [card('a'), card('b')] });
		render(ReportsSection, { page });
		await fireEvent.click(screen.getAllByRole('button', { name: 'Regel löschen' })[0]);
		expect(page.settings.scheduled_reports?.map((r) => r.id)).toEqual(['b']);
	});
});

describe('context agent section', () => {
	it('turns on only with consent; off needs none', async () => {
		const page = pageWith({ context_agent_enabled: false, context_agent_interval: 3, context_agent_blacklist: [] });
		render(ContextAgentSection, { page });
		const toggle = screen.getByRole('switch') as HTMLInputElement;
		vi.mocked(askConfirm).mockReturnValueOnce(false);
		await fireEvent.click(toggle);
		expect(askConfirm).toHaveBeenCalledWith(expect.stringContaining('Fenstertitel'));
		expect(page.settings.context_agent_enabled).toBe(false);
		expect(toggle.checked).toBe(false);
		vi.mocked(askConfirm).mockReturnValueOnce(true);
		await fireEvent.click(toggle);
		expect(page.settings.context_agent_enabled).toBe(true);
		expect(toggle.checked).toBe(true);
		await fireEvent.click(toggle);
		expect(askConfirm).toHaveBeenCalledTimes(2);
		expect(page.settings.context_agent_enabled).toBe(false);
		await fireEvent.change(screen.getByDisplayValue('3'), { target: { value: '10' } });
		expect(page.settings.context_agent_interval).toBe(10);
	});

	it('cleans the block list when the field is left, not while a line break is typed', async () => {
		const page = pageWith({ context_agent_blacklist: ['com.bitwarden.desktop'] });
		render(ContextAgentSection, { page });
		const field = screen.getByDisplayValue('com.bitwarden.desktop') as HTMLTextAreaElement;
		await fireEvent.input(field, { target: { value: 'com.bitwarden.desktop\n' } });
		expect(field.value).toBe('com.bitwarden.desktop\n');
		expect(page.settings.context_agent_blacklist).toEqual(['com.bitwarden.desktop']);
		await fireEvent.input(field, { target: { value: ' com.bitwarden.desktop \n\n  org.keepassxc.keepassxc\n' } });
		await fireEvent.change(field);
		expect(page.settings.context_agent_blacklist).toEqual(['com.bitwarden.desktop', 'org.keepassxc.keepassxc']);
		expect(field.value).toBe('com.bitwarden.desktop\norg.keepassxc.keepassxc');
	});
});

describe('digest section', () => {
	it('saves before it shows the digest, then moves the last run to now', async () => {
		const page = pageWith({ digest_enabled: true, digest_frequency: 'weekly' });
		const order: string[] = [];
		mocked.saveSettings.mockImplementation(async () => (order.push('save'), null));
		mocked.runDigestNow.mockImplementation(async () => (order.push('run'), '6 neue Notizen diese Woche · Top: pdf, text'));
		render(DigestSection, { page });
		expect(screen.getByText('noch keine')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Jetzt anzeigen' }));
		await settle();
		expect(order).toEqual(['save', 'run']);
		expect(screen.getByText('6 neue Notizen diese Woche · Top: pdf, text').classList.contains('ok-line')).toBe(true);
		expect(screen.getByText(/^zuletzt: /)).toBeTruthy();
		page.dispose();
	});

	it('does not build the digest when the save fails, and shows run and export errors', async () => {
		const page = pageWith({});
		mocked.saveSettings.mockRejectedValueOnce('Platte voll');
		render(DigestSection, { page });
		await fireEvent.click(screen.getByRole('button', { name: 'Jetzt anzeigen' }));
		await settle();
		expect(mocked.runDigestNow).not.toHaveBeenCalled();
		expect(page.error).toContain('Platte voll');

		mocked.runDigestNow.mockRejectedValueOnce('Engine fehlt');
		await fireEvent.click(screen.getByRole('button', { name: 'Jetzt anzeigen' }));
		await settle();
		expect(screen.getByText('Engine fehlt').classList.contains('err-line')).toBe(true);
		expect(screen.getByText('noch keine')).toBeTruthy();

		mocked.exportDigestMarkdown.mockRejectedValueOnce('Keine Berechtigung');
		await fireEvent.click(screen.getByRole('button', { name: 'Als Markdown exportieren' }));
		await settle();
		expect(screen.getByText('Keine Berechtigung').classList.contains('err-line')).toBe(true);
		mocked.exportDigestMarkdown.mockResolvedValueOnce('/home/u/Downloads/parloom-rueckblick-1.md');
		await fireEvent.click(screen.getByRole('button', { name: 'Als Markdown exportieren' }));
		await settle();
		expect(mocked.revealPath).toHaveBeenCalledWith('/home/u/Downloads/parloom-rueckblick-1.md');
		expect(screen.getByText(/^✓ Exportiert und im .+ gezeigt$/)).toBeTruthy();
		// Without a file manager the written file is still a success, and the note names it.
		mocked.exportDigestMarkdown.mockResolvedValueOnce('/home/u/Downloads/parloom-rueckblick-2.md');
		mocked.revealPath.mockRejectedValueOnce('Ordner konnte nicht geöffnet werden: /home/u/Downloads');
		await fireEvent.click(screen.getByRole('button', { name: 'Als Markdown exportieren' }));
		await settle();
		const note = screen.getByText(/^Exportiert nach \/home\/u\/Downloads\/parloom-rueckblick-2\.md — konnte nicht im .+ gezeigt werden\.$/);
		expect(note.classList.contains('ok-line')).toBe(true);
		page.dispose();
	});
});
