import { act, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale } from '$lib/i18n';
import { pageState } from '$lib/state.fixture.svelte';
import DreamSection from './DreamSection.svelte';
import type { SettingsPageState } from './settingsPage.svelte';

vi.mock('$lib/commands', () => ({ dreamStatus: vi.fn(), runDream: vi.fn() }));
const mocked = vi.mocked(commands);

const settle = () =>
	act(async () => {
		for (let i = 0; i < 20; i++) await Promise.resolve();
	});

beforeEach(() => locale.set('de'));
afterEach(() => vi.resetAllMocks());

describe('dream section', () => {
	it('shows the last run, and a real success moves it to now', async () => {
		mocked.dreamStatus.mockResolvedValue({ available: true, enabled: false, last_run: 1742040000 });
		mocked.runDream.mockResolvedValue('');
		render(DreamSection, { page: { settings: pageState({ dream_cycle_enabled: false }) } as unknown as SettingsPageState });
		await settle();
		const expected = new Intl.DateTimeFormat('de', { dateStyle: 'medium', timeStyle: 'short' }).format(
			new Date(1742040000 * 1000)
		);
		expect(screen.getByText(`zuletzt: ${expected}`)).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Testlauf' }));
		await settle();
		expect(mocked.runDream).toHaveBeenCalledWith(true);
		expect(screen.getByText('✓').classList.contains('ok-line')).toBe(true);
		expect(screen.getByText(`zuletzt: ${expected}`)).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Jetzt konsolidieren' }));
		await settle();
		expect(screen.queryByText(`zuletzt: ${expected}`)).toBeNull();
	});

	it('without a status it never ran; a failure shows in the error style and the switch edits the copy', async () => {
		mocked.dreamStatus.mockRejectedValue('kaputt');
		mocked.runDream.mockRejectedValue('Kein lokales GBrain gefunden.');
		const settings = pageState({ dream_cycle_enabled: false });
		render(DreamSection, { page: { settings } as unknown as SettingsPageState });
		await settle();
		expect(screen.getByText('noch nie gelaufen')).toBeTruthy();
		await fireEvent.click(screen.getByRole('switch'));
		expect(settings.dream_cycle_enabled).toBe(true);
		await fireEvent.click(screen.getByRole('button', { name: 'Jetzt konsolidieren' }));
		await settle();
		expect(screen.getByText('Kein lokales GBrain gefunden.').classList.contains('err-line')).toBe(true);
		expect(screen.getByText('noch nie gelaufen')).toBeTruthy();
	});
});
