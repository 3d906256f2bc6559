import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale } from '$lib/i18n';
import { SettingsPageState, type UpdateOutcome } from './settingsPage.svelte';
import UpdatesSection from './UpdatesSection.svelte';
import { settle } from '$lib/pages.fixture';

vi.mock('$lib/commands', () => ({
	checkForUpdate: vi.fn(),
	installUpdate: vi.fn(),
	consumeUpdateVerification: vi.fn()
}));
const mocked = vi.mocked(commands);

const page = (appVersion = '0.72.3', updateOutcome: UpdateOutcome | null = null) =>
	({ appVersion, updateOutcome }) as unknown as SettingsPageState;

const update = { version: '0.80.0', currentVersion: '0.72.3', date: null, body: 'Schneller', available: true };

beforeEach(() => locale.set('de'));
afterEach(() => vi.resetAllMocks());

describe('updates section', () => {
	it('the page keeps the outcome of the last update only when it did not take', async () => {
		const mismatch: UpdateOutcome = { outcome: 'versionMismatch', expected: '0.80.0', actual: '0.72.3' };
		const cases: [unknown, UpdateOutcome | null][] = [
			[null, null],
			[{ outcome: 'success' }, null],
			[mismatch, mismatch]
		];
		for (const [answer, kept] of cases) {
			mocked.consumeUpdateVerification.mockResolvedValueOnce(answer);
			const state = new SettingsPageState();
			await state.loadUpdateVerification();
			expect(state.updateOutcome).toEqual(kept);
		}
	});

	it('warns about an update that did not take, with "?" for what is unknown', () => {
		const cases: [UpdateOutcome | null, string | null][] = [
			[null, null],
			[
				{ outcome: 'versionMismatch', expected: '0.80.0', actual: '0.72.3' },
				'Erwartet: Version 0.80.0 · Installiert: 0.72.3.'
			],
			[
				{ outcome: 'bundlePathMismatch', expected: '/Applications/Parloom.app' },
				'Erwarteter Programmpfad: /Applications/Parloom.app · Gestartet aus: ?.'
			]
		];
		for (const [outcome, detail] of cases) {
			const { unmount } = render(UpdatesSection, { page: page('0.72.3', outcome) });
			const warning = screen.queryByText('Das letzte Update wurde nicht richtig übernommen.', { exact: false });
			expect(warning !== null).toBe(detail !== null);
			if (detail) expect(screen.getByText(detail)).toBeTruthy();
			unmount();
		}
	});

	it('shows "…" until the version is known; a check finds nothing, or fails with its reason', async () => {
		render(UpdatesSection, { page: page('') });
		expect(screen.getByText('…')).toBeTruthy();
		let answer: (value: null) => void = () => undefined;
		mocked.checkForUpdate.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)));
		await fireEvent.click(screen.getByRole('button', { name: 'Nach Updates suchen' }));
		const busy = screen.getByRole('button', { name: 'Suche …' }) as HTMLButtonElement;
		expect(busy.disabled).toBe(true);
		answer(null);
		await settle();
		expect(screen.getByText('✓ Parloom ist aktuell').classList.contains('ok-line')).toBe(true);

		mocked.checkForUpdate.mockRejectedValueOnce('update check failed: HTTP 404');
		await fireEvent.click(screen.getByRole('button', { name: 'Nach Updates suchen' }));
		await settle();
		expect(screen.queryByText('✓ Parloom ist aktuell')).toBeNull();
		expect(screen.getByText('update check failed: HTTP 404')).toBeTruthy();
		expect(screen.getByText('Update-Prüfung fehlgeschlagen', { exact: false }).classList.contains('err-line')).toBe(
			true
		);
	});

	it('installs the update found, showing its percentage, and a failure gives the button back', async () => {
		mocked.checkForUpdate.mockResolvedValue(update);
		render(UpdatesSection, { page: page() });
		await fireEvent.click(screen.getByRole('button', { name: 'Nach Updates suchen' }));
		await settle();
		expect(screen.getByText('Version 0.80.0 verfügbar')).toBeTruthy();
		expect(screen.getByText('Schneller')).toBeTruthy();

		let fail: (reason: string) => void = () => undefined;
		let report: (percent: number) => void = () => undefined;
		mocked.installUpdate.mockImplementationOnce((_update, onPercent) => {
			report = onPercent;
			return new Promise((_resolve, reject) => (fail = reject));
		});
		await fireEvent.click(screen.getByRole('button', { name: 'Installieren & neu starten' }));
		expect(mocked.installUpdate).toHaveBeenCalledWith(update, expect.any(Function));
		expect(screen.getByRole('button', { name: '0%' })).toBeTruthy();
		report(42);
		await settle();
		const installing = screen.getByRole('button', { name: '42%' }) as HTMLButtonElement;
		expect(installing.disabled).toBe(true);
		expect((screen.getByRole('button', { name: 'Nach Updates suchen' }) as HTMLButtonElement).disabled).toBe(true);

		fail('update signature verification failed');
		await settle();
		expect(screen.getByText('update signature verification failed')).toBeTruthy();
		expect(screen.getByText('Installation fehlgeschlagen', { exact: false }).classList.contains('err-line')).toBe(true);
		expect((screen.getByRole('button', { name: 'Installieren & neu starten' }) as HTMLButtonElement).disabled).toBe(
			false
		);
	});
});
