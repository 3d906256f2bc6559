import { fireEvent, render, screen } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { revealPath } from '$lib/commands';
import { locale, setPlatform, type Lang } from '$lib/i18n';
import type { HistoryEntry } from '$lib/types';
import HistoryDetail from './HistoryDetail.svelte';
import { unknownOutcomeError } from './recordError';

vi.mock('$lib/commands', () => ({ revealPath: vi.fn(async () => {}), openUrl: vi.fn() }));

beforeEach(() => {
	locale.set('de');
	setPlatform('macos');
	vi.mocked(revealPath).mockClear();
});

const entry = (extra: Partial<HistoryEntry> = {}): HistoryEntry => ({
	id: 1,
	status: 'ok',
	ts: new Date(2024, 4, 15, 9, 5).getTime(),
	name: 'Bericht.pdf',
	file: '/in/Bericht.pdf',
	slug: 'bericht',
	method: 'pdf',
	chars: 2048,
	content: '# Bericht\n\nText',
	...extra
});

describe('HistoryDetail', () => {
	it('shows the entry with its facts, content and a way to the file', async () => {
		const { container } = render(HistoryDetail, { entry: entry(), onClose: vi.fn() });
		const dialog = screen.getByRole('dialog', { name: 'Bericht.pdf' });
		expect(container.querySelector('.facts')?.textContent).toMatch(/^15\.05\.2024, 09:05 · bericht · pdf · 2\.048 Zeichen$/);
		expect(dialog.querySelector('.markdown h1')?.textContent).toBe('Bericht');
		await fireEvent.click(screen.getByRole('button', { name: 'Im Finder zeigen' }));
		expect(revealPath).toHaveBeenCalledWith('/in/Bericht.pdf');
	});

	it('shows the error on its own and says when no content is stored', () => {
		render(HistoryDetail, {
			entry: entry({ status: 'failed', error: 'Gbrain offline', content: undefined }),
			onClose: vi.fn()
		});
		expect(screen.getByText('Gbrain offline', { selector: 'pre' })).toBeTruthy();
		expect(screen.getByText('Für diesen Eintrag ist kein Inhalt gespeichert.')).toBeTruthy();
	});

	// The backend records it in German; each page shows it in its own language.
	it.each<[Lang, string]>([
		['de', 'Parloom wurde beendet, bevor das Ergebnis dieses Pushs kam\\.'],
		['en', 'Parloom ended before the outcome of this push arrived\\.'],
		['fr', "Parloom s'est arrêté avant de recevoir le résultat de cet envoi\\."]
	])('shows the error of a push whose outcome Parloom did not see in %s', async (lang, start) => {
		locale.set(lang);
		render(HistoryDetail, {
			entry: entry({ status: 'failed', error: unknownOutcomeError, content: undefined }),
			onClose: vi.fn()
		});
		await vi.waitFor(() => expect(document.querySelector('pre.error')?.textContent).toMatch(new RegExp(`^${start}`)));
	});

	it.each([
		['the ✕ button', () => fireEvent.click(screen.getByRole('button', { name: 'Schließen (Esc)' }))],
		['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Schließen' }))],
		['the backdrop', () => fireEvent.click(screen.getByRole('dialog').parentElement!)]
	])('closes with %s', async (_, close) => {
		const onClose = vi.fn();
		render(HistoryDetail, { entry: entry(), onClose });
		await close();
		expect(onClose).toHaveBeenCalledTimes(1);
	});

	it('closes with Escape anywhere and keeps it from the rest of the page', async () => {
		const onClose = vi.fn();
		const behind = vi.fn();
		document.body.addEventListener('keydown', behind);
		render(HistoryDetail, { entry: entry(), onClose });
		await fireEvent.keyDown(document.body, { key: 'Escape' });
		expect(onClose).toHaveBeenCalledTimes(1);
		expect(behind).not.toHaveBeenCalled();
		document.body.removeEventListener('keydown', behind);
	});

	it('stays open on a click inside the sheet', async () => {
		const onClose = vi.fn();
		render(HistoryDetail, { entry: entry(), onClose });
		await fireEvent.click(screen.getByRole('dialog'));
		expect(onClose).not.toHaveBeenCalled();
	});
});
