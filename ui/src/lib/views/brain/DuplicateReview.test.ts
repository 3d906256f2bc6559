import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale } from '$lib/i18n';
import { settle } from '$lib/testing';
import type { PageRow } from '$lib/think';
import DuplicateReview from './DuplicateReview.svelte';

vi.mock('$lib/commands', () => ({ brainMergePages: vi.fn() }));
const mocked = vi.mocked(commands);

const row = (slug: string, title: string): PageRow => ({
	slug,
	title,
	type: 'note',
	updated_at: undefined,
	tags: [],
	origin: { profile: 'team', name: 'Team' }
});
const rows = [row('bericht', 'Bericht'), row('bericht-2', 'Bericht Kopie'), row('plan', 'Wochenplan Team'), row('plan-nord', 'Wochenplan Team Nord')];

beforeEach(() => locale.set('de'));
afterEach(() => {
	vi.resetAllMocks();
	localStorage.clear();
});

function mount(place = 'team') {
	const props = { place, rows, onMerged: vi.fn(), onOpen: vi.fn(), onClose: vi.fn() };
	render(DuplicateReview, props);
	return props;
}

const keepButtons = () => screen.getAllByRole('button', { name: 'Diese behalten' });

describe('DuplicateReview', () => {
	it('merges the other page into the kept one and reports it; a failure keeps the pair', async () => {
		mocked.brainMergePages.mockRejectedValueOnce('Seite nicht gefunden: bericht-2');
		const props = mount();
		expect(screen.getByText(/2 Kandidaten-Paar\(e\)/)).toBeTruthy();
		await fireEvent.click(keepButtons()[0]);
		await settle();
		expect(mocked.brainMergePages).toHaveBeenCalledWith('team', 'bericht-2', 'bericht');
		expect(screen.getByText('Seite nicht gefunden: bericht-2')).toBeTruthy();
		expect(props.onMerged).not.toHaveBeenCalled();

		mocked.brainMergePages.mockResolvedValueOnce({ ok: true });
		await fireEvent.click(keepButtons()[1]);
		await settle();
		expect(mocked.brainMergePages).toHaveBeenLastCalledWith('team', 'bericht', 'bericht-2');
		expect(props.onMerged).toHaveBeenCalledWith('team', 'bericht');
		expect(screen.getByText(/1 Kandidaten-Paar\(e\)/)).toBeTruthy();
	});

	it('keeps a dismissed pair away for that knowledge base only', async () => {
		mount('team');
		await fireEvent.click(screen.getAllByRole('button', { name: 'Kein Duplikat' })[0]);
		expect(screen.getByText(/1 Kandidaten-Paar\(e\)/)).toBeTruthy();
		expect(JSON.parse(localStorage.getItem('parloom-dedup-dismissed:team') ?? '[]')).toEqual(['bericht::bericht-2']);
	});

	it('opens a page from its title', async () => {
		const props = mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Wochenplan Team Nord' }));
		expect(props.onOpen).toHaveBeenCalledWith(rows[3]);
	});
});
