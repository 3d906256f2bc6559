import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform } from '$lib/i18n';
import { settle } from '$lib/pages.fixture';
import { accessibilityViolations } from '$lib/testing';
import type { Settings } from '$lib/types';
import BrainSetupDialog from './BrainSetupDialog.svelte';
import LocalSearchOffer from './LocalSearchOffer.svelte';
import { useEndpoint } from './setup';

const calls: string[] = [];
vi.mock('$lib/commands', () => {
	const recorded = (name: string, answer: unknown = null) =>
		vi.fn(async () => {
			calls.push(name);
			return answer;
		});
	return {
		getSettings: vi.fn(),
		saveSettings: vi.fn(),
		localBrainStatus: recorded('local_brain_status', { gbrain: true, initialized: true, stdio_url: 'stdio:/new serve' }),
		installLocalBrain: recorded('install_local_brain', 'fertig'),
		installLocalSearch: recorded('install_local_search'),
		setEmbeddingModel: recorded('set_embedding_model', 'ok'),
		setReranker: recorded('set_reranker', 'ok'),
		listenInstallLocalBrainProgress: vi.fn(async () => () => {}),
		listenLocalSearchProgress: vi.fn(async () => () => {})
	};
});

const mocked = vi.mocked(commands);
let stored: Settings;
let saved: Settings[];

beforeEach(() => {
	calls.length = 0;
	locale.set('de');
	setPlatform('linux');
	stored = {
		gbrain_profiles: [
			{ id: 'r', name: 'Team', url: 'https://team.example' },
			{ id: 'l', name: 'Privat', url: 'stdio:/mine/gbrain serve' }
		],
		default_gbrain: 'r'
	};
	saved = [];
	mocked.getSettings.mockImplementation(async () => {
		calls.push('get_settings');
		return structuredClone(stored);
	});
	mocked.saveSettings.mockImplementation(async (settings) => {
		calls.push('save_settings');
		saved.push(structuredClone(settings));
		return null;
	});
});

afterEach(() => {
	vi.resetAllMocks();
});

const click = async (name: string | RegExp) => {
	await fireEvent.click(screen.getByRole('button', { name }));
	await settle();
};

describe('brain set-up dialog', () => {
	const mount = () => {
		const callbacks = { onReady: vi.fn(), onOpenSettings: vi.fn(), onDismiss: vi.fn() };
		render(BrainSetupDialog, callbacks);
		return callbacks;
	};

	it('installs, keeps an existing local profile’s URL, makes it the default and is ready', async () => {
		const { onReady } = mount();
		expect(screen.getByRole('dialog', { name: 'Brain einrichten' })).toBeTruthy();
		await click('Lokal auf diesem Gerät einrichten');
		expect(calls).toEqual(['install_local_brain', 'local_brain_status', 'get_settings', 'save_settings']);
		expect(saved[0].gbrain_profiles![1].url).toBe('stdio:/mine/gbrain serve');
		expect(saved[0].default_gbrain).toBe('l');
		expect(onReady).toHaveBeenCalledOnce();
	});

	it('adds the local profile when there is none', async () => {
		stored.gbrain_profiles = [stored.gbrain_profiles![0]];
		mount();
		await click('Lokal auf diesem Gerät einrichten');
		const added = saved[0].gbrain_profiles![1];
		expect(added).toMatchObject({ name: 'Lokales Brain', url: 'stdio:/new serve' });
		expect(saved[0].default_gbrain).toBe(added.id);
	});

	it('shows the phase while it runs and disables every button', async () => {
		let fail!: (reason: string) => void;
		mocked.installLocalBrain.mockImplementation(() => new Promise((_, reject) => (fail = reject)));
		const { onReady } = mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Lokal auf diesem Gerät einrichten' }));
		await settle();
		const progress = mocked.listenInstallLocalBrainProgress.mock.calls[0][0];
		progress({ phase: 'gbrain', pct: 0, note: 'Installing GBrain' });
		await settle();
		expect(screen.getByText('GBrain wird installiert — 0%')).toBeTruthy();
		expect(screen.getByRole('progressbar', { name: 'GBrain wird installiert — 0%' })).toBeTruthy();
		expect(await accessibilityViolations()).toEqual([]);
		const buttons = screen.getAllByRole('button') as HTMLButtonElement[];
		expect(buttons.map((b) => b.disabled)).toEqual([true, true, true]);
		expect(buttons[0].textContent?.trim()).toBe('Richte ein … (kann einige Minuten dauern)');
		progress({ phase: 'done', pct: 100, note: 'Local GBrain ready' });
		await settle();
		expect(screen.queryByRole('progressbar')).toBeNull();

		fail('curl: (35) proxy');
		await settle();
		expect(screen.getByText('curl: (35) proxy')).toBeTruthy();
		expect(screen.getByText(/hinter einem Firmen-Proxy/)).toBeTruthy();
		expect(onReady).not.toHaveBeenCalled();
		expect(saved).toEqual([]);
	});

	it('the remote button opens the settings, later dismisses', async () => {
		const { onOpenSettings, onDismiss } = mount();
		await click('Ich habe ein Remote-Brain');
		await click('Später');
		expect(onOpenSettings).toHaveBeenCalledOnce();
		expect(onDismiss).toHaveBeenCalledOnce();
		expect(calls).toEqual([]);
	});
});

describe('local search offer', () => {
	const mount = () => {
		const callbacks = { onDone: vi.fn(), onDismiss: vi.fn() };
		render(LocalSearchOffer, callbacks);
		return callbacks;
	};

	it('installs, switches both assignments to local on a fresh copy, then applies them', async () => {
		const { onDone } = mount();
		await click('Lokale Suche einrichten');
		expect(calls).toEqual(['install_local_search', 'get_settings', 'save_settings', 'set_embedding_model', 'set_reranker']);
		expect(mocked.installLocalSearch).toHaveBeenCalledWith(true);
		expect(saved[0]).toMatchObject({
			scope_embeddings: { endpoint_id: 'local', model: '' },
			scope_reranker: { endpoint_id: 'local', model: '' },
			reranker_url: 'http://127.0.0.1:8767/v1',
			local_search_offer_dismissed: true,
			// The default knowledge base stays as it was.
			default_gbrain: 'r'
		});
		expect(onDone).toHaveBeenCalledOnce();
	});

	it('shows progress on the button and the bar; an error keeps the sheet', async () => {
		let fail!: (reason: string) => void;
		mocked.installLocalSearch.mockImplementation(() => new Promise((_, reject) => (fail = reject)));
		const { onDone, onDismiss } = mount();
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Lokale Suche einrichten' }));
		await settle();
		expect(screen.getByRole('button', { name: 'Richte ein …' })).toBeTruthy();
		expect((screen.getByRole('button', { name: 'Später / nicht nötig' }) as HTMLButtonElement).disabled).toBe(true);
		mocked.listenLocalSearchProgress.mock.calls[0][0]({ phase: 'reranker', pct: 55, note: 'Reranker wird geladen' });
		await settle();
		expect(screen.getByRole('button', { name: 'Reranker wird geladen …' })).toBeTruthy();
		expect(screen.getByText('Reranker wird geladen — 55%')).toBeTruthy();
		fail('Download fehlgeschlagen (HTTP 404)');
		await settle();
		expect(screen.getByText('Download fehlgeschlagen (HTTP 404)')).toBeTruthy();
		expect(onDone).not.toHaveBeenCalled();
		expect(onDismiss).not.toHaveBeenCalled();
		expect(saved).toEqual([]);
	});

	it('later stores the refusal on a fresh copy, and dismisses even when the save fails', async () => {
		const { onDismiss } = mount();
		await click('Später / nicht nötig');
		expect(saved[0].local_search_offer_dismissed).toBe(true);
		mocked.saveSettings.mockRejectedValue('schreibgeschützt');
		await click('Später / nicht nötig');
		expect(onDismiss).toHaveBeenCalledTimes(2);
	});

	it('says Mac on macOS and device elsewhere', async () => {
		setPlatform('macos');
		mount();
		expect(screen.getByText(/komplett auf diesem Mac laufen/)).toBeTruthy();
	});
});

describe('endpoint rule', () => {
	const wish = { provider: 'openai', name: 'G', base_url: '', api_key: '' };
	it.each([
		{ name: 'same provider, address and key', existing: { provider: 'openai', base_url: 'u', api_key: 'k' }, wanted: { base_url: 'u', api_key: 'k' }, reused: true },
		{ name: 'another key', existing: { provider: 'openai', base_url: 'u', api_key: 'k' }, wanted: { base_url: 'u', api_key: 'x' }, reused: false },
		{ name: 'another provider', existing: { provider: 'azure', base_url: 'u', api_key: 'k' }, wanted: { base_url: 'u', api_key: 'k' }, reused: false },
		{ name: 'no address and no key on either', existing: { provider: 'openai', base_url: '', api_key: '' }, wanted: {}, reused: false }
	])('$name', ({ existing, wanted, reused }) => {
		const settings: Settings = {
			ai_endpoints: [{ id: 'e1', name: 'E', auth_token: '', model: '', ...existing }]
		};
		const id = useEndpoint(settings, { ...wish, ...wanted });
		expect(id === 'e1').toBe(reused);
		expect(settings.ai_endpoints).toHaveLength(reused ? 1 : 2);
	});
});
