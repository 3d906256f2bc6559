import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { arrangeExport, exportOutcomes, expectExportShown } from '$lib/exportReveal.fixture';
import { locale } from '$lib/i18n';
import DiagnosticsSection from './DiagnosticsSection.svelte';
import { settle } from '$lib/pages.fixture';

vi.mock('$lib/commands', () => ({ pickSavePath: vi.fn(), exportDiagnostics: vi.fn(), revealPath: vi.fn() }));
const mocked = vi.mocked(commands);

beforeEach(() => locale.set('de'));
afterEach(() => vi.resetAllMocks());

describe('diagnostics section', () => {
	it('saves where the user picks, reveals the file, and shows a write failure', async () => {
		mocked.pickSavePath.mockResolvedValueOnce(null).mockResolvedValue('/tmp/Parloom-Diagnose.txt');
		let finish!: (path: string) => void;
		mocked.exportDiagnostics
			.mockReturnValueOnce(new Promise((resolve) => (finish = resolve)))
			.mockRejectedValue('Schreiben fehlgeschlagen: Permission denied');
		render(DiagnosticsSection);
		const button = () => screen.getByRole('button');
		await fireEvent.click(button());
		await settle();
		expect(mocked.pickSavePath).toHaveBeenCalledWith('Parloom-Diagnose.txt');
		expect(mocked.exportDiagnostics).not.toHaveBeenCalled();

		await fireEvent.click(button());
		await settle();
		expect(button().textContent).toBe('Starte …');
		expect(button().hasAttribute('disabled')).toBe(true);
		finish('/tmp/Parloom-Diagnose.txt');
		await settle();
		expect(mocked.revealPath).toHaveBeenCalledWith('/tmp/Parloom-Diagnose.txt');
		expect(screen.getByText('✓ Diagnose gespeichert').classList.contains('ok-line')).toBe(true);
		expect(button().textContent).toBe('Diagnose exportieren …');

		await fireEvent.click(button());
		await settle();
		expect(screen.queryByText('✓ Diagnose gespeichert')).toBeNull();
		expect(screen.getByText('Schreiben fehlgeschlagen: Permission denied').classList.contains('err-line')).toBe(true);
	});

	it.each(exportOutcomes('/tmp/Parloom-Diagnose.txt'))('%s', async (_, outcome) => {
		mocked.pickSavePath.mockResolvedValue(outcome.path);
		arrangeExport(outcome, mocked.exportDiagnostics, mocked.revealPath);
		render(DiagnosticsSection);
		await fireEvent.click(screen.getByRole('button'));
		await settle();
		expect(mocked.exportDiagnostics).toHaveBeenCalledWith(outcome.path);
		expectExportShown(outcome);
		expect(screen.queryByText('✓ Diagnose gespeichert')).toBeNull();
	});
});
