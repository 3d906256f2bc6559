import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale } from '$lib/i18n';
import { accessibilityViolations, settle } from '$lib/testing';
import LinkGraph from './LinkGraph.svelte';

vi.mock('$lib/commands', () => ({ brainRelations: vi.fn() }));
const mocked = vi.mocked(commands);

beforeEach(() => locale.set('de'));
afterEach(() => vi.resetAllMocks());

function mount() {
	const props = {
		profile: 'privat',
		start: { slug: 'anna', title: 'Anna', type: 'person' },
		onOpen: vi.fn(),
		onClose: vi.fn()
	};
	render(LinkGraph, props);
	return props;
}

describe('LinkGraph', () => {
	it('walks to a neighbour and back, asking once per centre, and opens the centre', async () => {
		mocked.brainRelations.mockImplementation(async (_, slug) =>
			slug === 'anna' ? { links: [{ slug: 'atlas', title: 'Atlas' }] } : { backlinks: [] }
		);
		const props = mount();
		await settle();
		expect(await accessibilityViolations()).toEqual([]);
		await fireEvent.keyDown(screen.getByRole('button', { name: 'Atlas' }), { key: 'Enter' });
		await settle();
		expect(mocked.brainRelations.mock.calls).toEqual([
			['privat', 'anna'],
			['privat', 'atlas']
		]);
		expect(screen.getByText('Keine Verknüpfungen zu dieser Notiz.')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Notiz öffnen' }));
		expect(props.onOpen).toHaveBeenCalledWith('atlas');
		await fireEvent.click(screen.getByRole('button', { name: '← Zurück' }));
		await settle();
		expect(mocked.brainRelations).toHaveBeenLastCalledWith('privat', 'anna');
		expect(screen.queryByRole('button', { name: '← Zurück' })).toBeNull();
	});

	it('shows a failure instead of the drawing and stays usable', async () => {
		mocked.brainRelations.mockRejectedValueOnce('Seite nicht gefunden: anna');
		const props = mount();
		await settle();
		expect(screen.getByText('Seite nicht gefunden: anna')).toBeTruthy();
		expect(document.querySelector('svg.graph')).toBeNull();
		await fireEvent.click(screen.getByRole('button', { name: 'Notiz öffnen' }));
		expect(props.onOpen).toHaveBeenCalledWith('anna');
		await fireEvent.click(screen.getByRole('button', { name: 'Schließen' }));
		expect(props.onClose).toHaveBeenCalled();
	});
});
