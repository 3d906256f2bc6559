import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale } from '$lib/i18n';
import { pageState } from '$lib/state.fixture.svelte';
import { settle } from '$lib/testing';
import type { CaptureSourceStatus, Settings } from '$lib/types';
import { addWatchFolder, finalLine, iphoneButton, progressLine } from './captureSources';
import { DataJobState } from './dataJob.svelte';
import WatchFoldersSection from './WatchFoldersSection.svelte';
import DataSection from './DataSection.svelte';
import type { SettingsPageState } from './settingsPage.svelte';

vi.mock('$lib/commands', () => ({
	pickFolder: vi.fn(),
	pickSavePath: vi.fn(),
	revealPath: vi.fn(),
	setupIphoneWatchFolder: vi.fn(),
	appleNotesFolders: vi.fn(),
	importAppleNotes: vi.fn(),
	dataImport: vi.fn(),
	dataExport: vi.fn(),
	dataCancel: vi.fn()
}));
const mocked = vi.mocked(commands);

beforeEach(() => locale.set('de'));
afterEach(() => vi.resetAllMocks());

describe('data job lines', () => {
	it.each([
		[{ event: 'progress', phase: 'export', done: 3, total: 10, current: 'Notiz A' }, 'Exportiere: 3 / 10 — Notiz A'],
		[{ event: 'progress', phase: 'export', done: 3 }, 'Exportiere: 3'],
		[{ event: 'progress', phase: 'liste' }, 'Seitenliste: 0'],
		[{ event: 'progress', phase: 'import', done: 1, total: 0, current: '' }, 'Importiere: 1'],
		[{ event: 'progress', phase: 'irgendwas', done: 2, total: 4 }, 'Importiere: 2 / 4']
	])('progress %j', (event, line) => expect(progressLine(event)).toBe(line));

	it.each([
		[{ event: 'done', ok: 5, failed: 1, empty: 2, target: 'kb:team' }, { ok: false, text: 'Fertig: 5 ok, 1 fehlgeschlagen, 2 leer übersprungen → kb:team' }],
		[{ event: 'done', ok: 3, failed: 0, target: '/tmp/x.zip' }, { ok: true, text: 'Fertig: 3 ok → /tmp/x.zip' }],
		[{ event: 'done' }, { ok: true, text: 'Fertig: 0 ok' }],
		[{ event: 'done', aborted: true, ok: 9 }, { ok: false, text: 'Abgebrochen.' }]
	])('final %j', (event, line) => expect(finalLine(event)).toEqual(line));

	it('the job state follows its reports and ends on the final one', () => {
		const job = new DataJobState();
		job.begin('export');
		job.receive({ event: 'progress', phase: 'export', done: 1, total: 2 });
		expect([job.kind, job.progress]).toEqual(['export', 'Exportiere: 1 / 2']);
		job.receive({ event: 'done', aborted: true });
		expect([job.kind, job.progress, job.result]).toEqual([null, null, { ok: false, text: 'Abgebrochen.' }]);
	});
});

describe('iPhone capture button', () => {
	const off: CaptureSourceStatus = { key: 'icloud_inbox', available: false, reasonDe: 'aus', reasonEn: 'off' };
	it.each([
		['unknown', null, false, 'de', 'settings.iphoneCaptureButton', false, { key: 'settings.iphoneCaptureHint' }],
		['available', { key: 'icloud_inbox', available: true, path: '/x' }, false, 'de', 'settings.iphoneCaptureButton', false, { key: 'settings.iphoneCaptureHint' }],
		['running', null, true, 'de', 'settings.starting', true, { key: 'settings.iphoneCaptureHint' }],
		['off, German', off, false, 'de', 'settings.iphoneCaptureUnavailable', true, { text: 'aus' }],
		['off, French gets German', off, false, 'fr', 'settings.iphoneCaptureUnavailable', true, { text: 'aus' }],
		['off, English', off, false, 'en', 'settings.iphoneCaptureUnavailable', true, { text: 'off' }],
		['off without reason', { key: 'icloud_inbox', available: false }, false, 'en', 'settings.iphoneCaptureUnavailable', true, { key: 'settings.iphoneCaptureUnavailable' }]
	] as const)('%s', (_name, status, running, lang, label, disabled, tooltip) => {
		const button = iphoneButton(status as CaptureSourceStatus | null, running, lang);
		expect([button.label, button.disabled, button.tooltip]).toEqual([label, disabled, tooltip]);
	});
});

describe('watched folders section', () => {
	const page = (settings: Settings, captureStatus: CaptureSourceStatus | null = null) =>
		({ settings, captureStatus }) as unknown as SettingsPageState;

	it('adds a chosen folder once and ignores a cancelled dialog', async () => {
		const settings = pageState<Settings>({ watch_folders: [{ path: '/a', auto_push: true, gbrain_profile: 'x' }] });
		render(WatchFoldersSection, { page: page(settings) });
		const add = screen.getByRole('button', { name: '+ Ordner überwachen …' });
		for (const chosen of ['/b', '/b', null, '/a']) {
			mocked.pickFolder.mockResolvedValueOnce(chosen);
			await fireEvent.click(add);
			await settle();
		}
		expect(settings.watch_folders).toEqual([
			{ path: '/a', auto_push: true, gbrain_profile: 'x' },
			{ path: '/b', auto_push: false, gbrain_profile: '' }
		]);
		expect(addWatchFolder(settings.watch_folders!, '/A')).toBe(true); // exact text, not case
	});

	it('an unavailable capture status disables the button and shows the reason', async () => {
		render(WatchFoldersSection, {
			page: page({ watch_folders: [] }, { key: 'icloud_inbox', available: false, reasonDe: 'iCloud Drive ist nicht aktiv', reasonEn: 'off' })
		});
		const button = screen.getByRole('button', { name: 'iPhone-Erfassung auf diesem System nicht verfügbar' });
		expect(button).toHaveProperty('disabled', true);
		expect(button.getAttribute('title')).toBe('iCloud Drive ist nicht aktiv');
		expect(screen.getByText(/^iCloud Drive ist nicht aktiv Öffne/).classList.contains('err-line')).toBe(true);
	});

	it('a set-up adds its folder once; a failure shows its text', async () => {
		const settings: Settings = { watch_folders: [] };
		render(WatchFoldersSection, { page: page(settings, { key: 'icloud_inbox', available: true, path: '/c' }) });
		const button = screen.getByRole('button', { name: 'iPhone-Erfassung einrichten' });
		mocked.setupIphoneWatchFolder.mockResolvedValue('/c');
		await fireEvent.click(button);
		await settle();
		await fireEvent.click(button);
		await settle();
		expect(settings.watch_folders).toEqual([{ path: '/c', auto_push: false, gbrain_profile: '' }]);
		mocked.setupIphoneWatchFolder.mockRejectedValue('Ordner konnte nicht angelegt werden: nein');
		await fireEvent.click(button);
		await settle();
		expect(screen.getByText('Ordner konnte nicht angelegt werden: nein')).toBeTruthy();
	});
});

describe('data section', () => {
	it('an export runs with the proposed name and a failed start shows as result', async () => {
		const dataJob = new DataJobState();
		render(DataSection, { page: { settings: {}, dataJob } as unknown as SettingsPageState });
		mocked.pickSavePath.mockResolvedValue('/tmp/out.zip');
		mocked.dataExport.mockRejectedValue('Es läuft bereits ein Import/Export');
		await fireEvent.click(screen.getByRole('button', { name: 'Als ZIP exportieren …' }));
		await settle();
		expect(mocked.pickSavePath).toHaveBeenCalledWith('Gbrain-Export.zip');
		expect(screen.getByText('Es läuft bereits ein Import/Export').classList.contains('err-line')).toBe(true);
		expect(dataJob.kind).toBeNull();
	});

	it('a Notes import sends the chosen folder, or null for all, and shows the running line', async () => {
		const dataJob = new DataJobState();
		render(DataSection, { page: { settings: {}, dataJob } as unknown as SettingsPageState });
		mocked.appleNotesFolders.mockResolvedValue(['Notizen', 'Arbeit']);
		mocked.importAppleNotes.mockResolvedValue(2);
		await fireEvent.click(screen.getByRole('button', { name: 'Importieren' }));
		await settle();
		expect(mocked.importAppleNotes).toHaveBeenLastCalledWith(null);
		expect(screen.getByText('Starte …')).toBeTruthy();
		expect(screen.getByRole('button', { name: 'Importieren' })).toHaveProperty('disabled', true);
		dataJob.receive({ event: 'done', ok: 2, target: 'kb' });
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Ordner laden' }));
		await settle();
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'Arbeit' } });
		await fireEvent.click(screen.getByRole('button', { name: 'Importieren' }));
		await settle();
		expect(mocked.importAppleNotes).toHaveBeenLastCalledWith('Arbeit');
	});
});
