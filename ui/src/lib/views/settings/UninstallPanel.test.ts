import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform } from '$lib/i18n';
import UninstallPanel from './UninstallPanel.svelte';
import { settle } from '$lib/pages.fixture';

vi.mock('$lib/commands', () => ({ uninstallPlan: vi.fn(), uninstallPerform: vi.fn(), quitApp: vi.fn() }));
const mocked = vi.mocked(commands);

const item = (key: string, present: boolean, optional = false) => ({ key, detail: `/home/u/${key}`, present, optional });
const phase = () => document.querySelector('.uninstall')!.getAttribute('data-phase');
const click = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

beforeEach(() => {
	locale.set('de');
	setPlatform('macos');
});
afterEach(() => vi.resetAllMocks());

describe('UninstallPanel', () => {
	it('lists only present required items, removes with the brain-data choice and offers to quit', async () => {
		mocked.uninstallPlan.mockResolvedValue([
			item('app', true),
			item('quickAction', true),
			item('skillClaude', false),
			item('legacyBunDir', true),
			item('brainData', true, true)
		]);
		let finish!: (report: unknown) => void;
		mocked.uninstallPerform.mockReturnValue(new Promise((resolve) => (finish = resolve)));
		mocked.quitApp.mockResolvedValue(null);
		render(UninstallPanel);
		expect(phase()).toBe('idle');
		await click('Parloom entfernen …');
		await settle();
		expect(phase()).toBe('confirm');
		const lines = Array.from(document.querySelectorAll('.plan li')).map((li) => li.textContent!.trim());
		expect(lines).toEqual([
			'Programm (Parloom.app) /home/u/app',
			'Finder-Schnellaktion /home/u/quickAction',
			'Altes Bun (für Macs ohne AVX2) /home/u/legacyBunDir'
		]);
		expect(screen.getByText('Das kann nicht rückgängig gemacht werden.')).toBeTruthy();
		await fireEvent.click(screen.getByRole('checkbox'));
		await click('Endgültig entfernen');
		expect(phase()).toBe('removing');
		expect(screen.getByText('Entferne …')).toBeTruthy();
		expect(mocked.uninstallPerform).toHaveBeenCalledWith(true);
		finish({ removed: ['app'], failed: ['appData: Permission denied', 'gbrainBin: Read-only file system'] });
		await settle();
		expect(phase()).toBe('done');
		expect(screen.getByText('Parloom wurde entfernt.')).toBeTruthy();
		expect(screen.getByText('Nicht entfernt (bitte manuell prüfen):')).toBeTruthy();
		expect(screen.getByText('gbrainBin: Read-only file system')).toBeTruthy();
		await click('Parloom beenden');
		expect(mocked.quitApp).toHaveBeenCalled();
	});

	it('without brain data there is no checkbox; cancel goes back and clears the choice and the error; failures show and stay', async () => {
		mocked.uninstallPlan.mockRejectedValueOnce('Plan kaputt').mockResolvedValue([item('appData', true), item('brainData', false, true)]);
		mocked.uninstallPerform.mockRejectedValueOnce('Entfernen kaputt').mockResolvedValue({ removed: [], failed: [] });
		render(UninstallPanel);
		await click('Parloom entfernen …');
		await settle();
		expect(phase()).toBe('idle');
		expect(screen.getByText('Plan kaputt')).toBeTruthy();
		await click('Parloom entfernen …');
		await settle();
		expect(screen.queryByText('Plan kaputt')).toBeNull();
		expect(screen.queryByRole('checkbox')).toBeNull();
		await click('Endgültig entfernen');
		await settle();
		expect(phase()).toBe('confirm');
		expect(screen.getByText('Entfernen kaputt').classList.contains('err-line')).toBe(true);
		expect(mocked.uninstallPerform).toHaveBeenCalledWith(false);
		await click('Abbrechen');
		expect(phase()).toBe('idle');
		expect(screen.queryByText('Entfernen kaputt'), 'the panel at rest shows no old error').toBeNull();
		await click('Parloom entfernen …');
		await settle();
		await click('Endgültig entfernen');
		await settle();
		expect(phase()).toBe('done');
		expect(screen.queryByText('Nicht entfernt (bitte manuell prüfen):')).toBeNull();
	});

	it('a removal retried after a failure shows no trace of that failure', async () => {
		mocked.uninstallPlan.mockResolvedValue([item('appData', true)]);
		mocked.uninstallPerform.mockRejectedValueOnce('Entfernen kaputt').mockResolvedValue({ removed: ['appData'], failed: [] });
		render(UninstallPanel);
		await click('Parloom entfernen …');
		await settle();
		await click('Endgültig entfernen');
		await settle();
		expect(screen.getByText('Entfernen kaputt')).toBeTruthy();
		await click('Endgültig entfernen');
		await settle();
		expect(phase()).toBe('done');
		expect(screen.queryByText('Entfernen kaputt')).toBeNull();
	});
});
