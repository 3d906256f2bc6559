import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale } from '$lib/i18n';
import SchemaPanel from './SchemaPanel.svelte';
import type { SettingsPageState } from './settingsPage.svelte';

// The panel reads only the default knowledge base of the copy being edited.
const editing = (id: string) => ({ page: { settings: { default_gbrain: id } } as unknown as SettingsPageState });

vi.mock('$lib/commands', () => ({ brainSchema: vi.fn() }));
const mocked = vi.mocked(commands);

beforeEach(() => locale.set('de'));
afterEach(() => vi.resetAllMocks());

describe('SchemaPanel', () => {
	it('asks nothing until "Anzeigen", then the default of the edited copy', async () => {
		mocked.brainSchema.mockResolvedValueOnce({
			pack: { pack_name: 'core', version: '2', page_types_count: 9, link_types_count: 4 },
			orphans: { orphan_count: 2 },
			lint: {
				errors: [],
				warnings: Array.from({ length: 12 }, (_, i) => ({ rule: `r${i}`, message: `m${i}` }))
			}
		});
		const view = render(SchemaPanel, editing('team'));
		expect(mocked.brainSchema).not.toHaveBeenCalled();
		await view.rerender(editing('privat'));
		await fireEvent.click(screen.getByRole('button', { name: 'Anzeigen' }));
		await vi.waitFor(() => expect(screen.getByText(/core@2/)).toBeTruthy());
		expect(mocked.brainSchema).toHaveBeenCalledWith('privat');
		expect(screen.getByText(/9 Typen · 4 Beziehungstypen/).textContent).not.toMatch(/sauber/);
		expect(screen.getByText('2 Seite(n) mit unbekanntem Typ')).toBeTruthy();
		expect(screen.getByText('12 Struktur-Hinweis(e) zum Schema-Pack (Auszug):')).toBeTruthy();
		expect(view.container.querySelectorAll('.warnings li')).toHaveLength(5);
	});

	it('reads a clean pack on one line, each part set apart by " · "', async () => {
		mocked.brainSchema.mockResolvedValueOnce({ pack: { pack_name: 'core', version: '2', page_types_count: 9, link_types_count: 4 } });
		const { container } = render(SchemaPanel, editing('team'));
		await fireEvent.click(screen.getByRole('button', { name: 'Anzeigen' }));
		await vi.waitFor(() => expect(screen.getByText(/sauber/)).toBeTruthy());
		expect(container.querySelector('.pack')?.textContent?.trim()).toBe('core@2 · 9 Typen · 4 Beziehungstypen · sauber');
	});

	it('shows a failure, drops the earlier answer and tries again on the next click', async () => {
		mocked.brainSchema.mockResolvedValueOnce({ pack: { pack_name: 'core' } });
		mocked.brainSchema.mockRejectedValueOnce('Unerwartete Antwort: Traceback');
		render(SchemaPanel, editing('team'));
		await fireEvent.click(screen.getByRole('button', { name: 'Anzeigen' }));
		await vi.waitFor(() => expect(screen.getByText(/sauber/)).toBeTruthy());
		await fireEvent.click(screen.getByRole('button', { name: 'Anzeigen' }));
		await vi.waitFor(() => expect(screen.getByText('Unerwartete Antwort: Traceback')).toBeTruthy());
		expect(screen.queryByText(/core@/)).toBeNull();
		expect((screen.getByRole('button', { name: 'Anzeigen' }) as HTMLButtonElement).disabled).toBe(false);
	});
});
