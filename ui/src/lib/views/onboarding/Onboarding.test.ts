import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform } from '$lib/i18n';
import { settle } from '$lib/pages.fixture';
import type { Settings } from '$lib/types';
import type { Progress } from './setup';
import Onboarding from './Onboarding.svelte';


// Every command the wizard calls, recorded in one list so the order across commands shows.
const calls: string[] = [];
vi.mock('$lib/commands', () => {
	const recorded = (name: string, answer: unknown = null) =>
		vi.fn(async () => {
			calls.push(name);
			return answer;
		});
	const listener = () => vi.fn(async () => () => {});
	return {
		getSettings: vi.fn(),
		saveSettings: vi.fn(),
		localBrainStatus: vi.fn(),
		installLocalSearch: recorded('install_local_search'),
		installLocalBrain: recorded('install_local_brain', 'Lokales GBrain eingerichtet'),
		testConnection: recorded('test_connection', 'Verbunden'),
		testAi: recorded('test_ai', 'Claude antwortet'),
		setSynthesisModel: recorded('set_synthesis_model', 'ok'),
		transcribeStatus: vi.fn(),
		installTranscription: recorded('install_transcription'),
		startTranscription: recorded('start_transcription'),
		installQuickAction: recorded('install_quick_action'),
		installTextService: recorded('install_text_service'),
		installPrintService: recorded('install_print_service'),
		createExampleDocument: recorded('create_example_document', '/tmp/Parloom-Beispiel.md'),
		pickFiles: vi.fn(async () => []),
		openUrl: vi.fn(async () => {}),
		listenLocalSearchProgress: listener(),
		listenInstallLocalBrainProgress: listener(),
		listenTranscribeProgress: listener()
	};
});

const mocked = vi.mocked(commands);

let stored: Settings;
let saved: Settings[];
const lastSaved = () => saved[saved.length - 1];

beforeEach(() => {
	calls.length = 0;
	locale.set('de');
	setPlatform('linux');
	stored = {
		gbrain_profiles: [{ id: 'p1', name: 'Lokales Brain', url: 'stdio:/old/gbrain serve' }],
		default_gbrain: 'p1',
		ai_endpoints: [],
		onboarding_done: false
	};
	saved = [];
	mocked.getSettings.mockImplementation(async () => structuredClone(stored));
	mocked.saveSettings.mockImplementation(async (settings) => {
		calls.push('save_settings');
		saved.push(structuredClone(settings));
		return null;
	});
	mocked.localBrainStatus.mockImplementation(async () => {
		calls.push('local_brain_status');
		return { gbrain: false, initialized: false, stdio_url: 'stdio:/h/.bun/bin/gbrain serve' };
	});
	mocked.transcribeStatus.mockResolvedValue({ binary: false, model: false, running: false });
});

afterEach(() => {
	vi.resetAllMocks();
});

const click = async (name: string | RegExp) => {
	await fireEvent.click(screen.getByRole('button', { name }));
	await settle();
};

async function mountAt(step: number, props: Partial<Record<'onDone' | 'onOpenSettings' | 'onPushFiles', unknown>> = {}) {
	const callbacks = { onDone: vi.fn(), onOpenSettings: vi.fn(), onPushFiles: vi.fn(), ...props };
	const view = render(Onboarding, callbacks as never);
	await settle();
	for (let i = 0; i < step; i++) await click('Weiter');
	calls.length = 0;
	return { ...view, ...callbacks };
}

/** Hands an event to the listener the wizard registered with `listen`. */
const emit = async (listen: typeof mocked.listenLocalSearchProgress, progress: Progress) => {
	const callback = listen.mock.calls[listen.mock.calls.length - 1][0];
	callback(progress);
	await settle();
};

describe('steps and navigation', () => {
	it('shows the environment check until the settings are read', async () => {
		mocked.getSettings.mockImplementation(() => new Promise(() => {}));
		render(Onboarding, { onDone: vi.fn(), onOpenSettings: vi.fn(), onPushFiles: vi.fn() });
		await settle();
		expect(screen.getByText('Prüfe Umgebung …')).toBeTruthy();
	});

	it('marks the current step active and earlier ones done; back is off on the first', async () => {
		const { container } = await mountAt(0);
		expect((screen.getByRole('button', { name: 'Zurück' }) as HTMLButtonElement).disabled).toBe(true);
		expect(screen.getByRole('heading', { name: 'Parloom macht dein Gerät zum Second Brain' })).toBeTruthy();
		await click('Weiter');
		await click('Weiter');
		const marks = [...container.querySelectorAll('.steps li')].map((li) =>
			['done', 'active'].filter((mark) => li.classList.contains(mark)).join()
		);
		expect(marks).toEqual(['done', 'done', 'active', '']);
		await click('Weiter');
		expect(screen.queryByRole('button', { name: 'Weiter' })).toBeNull();
		expect(screen.queryByRole('button', { name: 'Überspringen' })).toBeNull();
		expect(screen.getByRole('button', { name: 'Ohne Push abschließen' })).toBeTruthy();
	});

	it('skipping installs the chosen services, marks the wizard done and ends it', async () => {
		const { onDone } = await mountAt(3);
		await fireEvent.click(screen.getByRole('checkbox', { name: /Drucken an Parloom/ }));
		await click('Ohne Push abschließen');
		expect(calls).toEqual(['install_quick_action', 'install_text_service', 'save_settings']);
		expect(lastSaved().onboarding_done).toBe(true);
		expect(onDone).toHaveBeenCalledOnce();
	});

	it('ignores failed service installs, but stays when the final save fails', async () => {
		mocked.installQuickAction.mockRejectedValue('kein Finder');
		mocked.saveSettings.mockRejectedValueOnce('Platte voll');
		const { onDone } = await mountAt(1);
		await click('Überspringen');
		expect(onDone).not.toHaveBeenCalled();
		expect(screen.getByText('Platte voll')).toBeTruthy();
		await click('Überspringen');
		expect(onDone).toHaveBeenCalledOnce();
		expect(lastSaved().onboarding_done).toBe(true);
	});
});

describe('your brain', () => {
	it('installs local search first, then GBrain, and makes the local profile the default', async () => {
		await mountAt(1);
		mocked.localBrainStatus.mockImplementation(async () => {
			calls.push('local_brain_status');
			return { gbrain: true, initialized: true, version: '0.9.1', stdio_url: 'stdio:/h/.bun/bin/gbrain serve' };
		});
		await click('Auf diesem Gerät einrichten');
		expect(calls).toEqual([
			'save_settings',
			'install_local_search',
			'install_local_brain',
			'local_brain_status',
			'save_settings'
		]);
		expect(mocked.installLocalSearch).toHaveBeenCalledWith(true);
		// Saved with the local scopes before anything is downloaded.
		expect(saved[0].scope_embeddings).toEqual({ endpoint_id: 'local', model: '' });
		expect(saved[0].scope_reranker).toEqual({ endpoint_id: 'local', model: '' });
		expect(lastSaved().gbrain_profiles).toEqual([
			{ id: 'p1', name: 'Lokales Brain', url: 'stdio:/h/.bun/bin/gbrain serve' }
		]);
		expect(lastSaved().default_gbrain).toBe('p1');
		expect(
			screen.getByText('Lokales GBrain eingerichtet — als Standard gesetzt. Lokale Suche ist aktiv.')
		).toBeTruthy();
		expect(screen.getByText('Lokales GBrain aktiv (0.9.1).')).toBeTruthy();
		expect(screen.getByRole('button', { name: 'Erneut prüfen' })).toBeTruthy();
	});

	it('without local search: scopes empty, no search install, a new local profile when none is local', async () => {
		stored.gbrain_profiles = [];
		stored.default_gbrain = '';
		await mountAt(1);
		await fireEvent.click(screen.getByRole('checkbox', { name: /Lokale Suche mitinstallieren/ }));
		await click('Auf diesem Gerät einrichten');
		expect(calls).not.toContain('install_local_search');
		expect(saved[0].scope_embeddings).toEqual({ endpoint_id: '', model: '' });
		const [profile] = lastSaved().gbrain_profiles!;
		expect(profile).toMatchObject({
			name: 'Lokales Brain',
			url: 'stdio:/h/.bun/bin/gbrain serve',
			auth_mode: 'api_key',
			allow_self_signed: false,
			token: ''
		});
		expect(lastSaved().default_gbrain).toBe(profile.id);
		expect(screen.getByText('Lokales GBrain eingerichtet — als Standard gesetzt.')).toBeTruthy();
	});

	it('shows the running step on the button and below it, and the error at the end', async () => {
		let finishSearch!: () => void;
		let failBrain!: (reason: string) => void;
		mocked.installLocalSearch.mockImplementation(() => new Promise((r) => (finishSearch = () => r(null))));
		mocked.installLocalBrain.mockImplementation(() => new Promise((_, reject) => (failBrain = reject)));
		await mountAt(1);
		const button = () => screen.getByRole('button', { name: /…/ }) as HTMLButtonElement;
		await fireEvent.click(screen.getByRole('button', { name: 'Auf diesem Gerät einrichten' }));
		await settle();
		expect(button().textContent?.trim()).toBe('Richte ein … (kann einige Minuten dauern)');
		expect(button().disabled).toBe(true);
		expect((screen.getByRole('checkbox', { name: /Lokale Suche/ }) as HTMLInputElement).disabled).toBe(true);

		await emit(mocked.listenLocalSearchProgress, { phase: 'embed', pct: 40, note: 'Embedding-Modell wird geladen' });
		expect(button().textContent?.trim()).toBe('Embedding-Modell wird geladen …');
		expect(screen.getByText('Embedding-Modell wird geladen — 40%')).toBeTruthy();

		finishSearch();
		await settle();
		await emit(mocked.listenInstallLocalBrainProgress, { phase: 'init', pct: 0, note: 'Initializing GBrain' });
		expect(button().textContent?.trim()).toBe('GBrain wird initialisiert …');
		expect(screen.getByText('GBrain wird initialisiert — 0%')).toBeTruthy();

		failBrain('GBrain-Installation fehlgeschlagen: 404');
		await settle();
		expect(screen.getByText('GBrain-Installation fehlgeschlagen: 404').classList.contains('err-line')).toBe(true);
		expect(screen.queryByRole('progressbar')).toBeNull();
		expect(screen.getByRole('button', { name: 'Auf diesem Gerät einrichten' })).toBeTruthy();
	});

	it('opens on the remote brain the user entered before', async () => {
		stored.gbrain_profiles!.push({ id: 'r', name: 'Team', url: ' https://team.example/mcp ', token: 'tok' });
		await mountAt(1);
		expect((screen.getByRole('radio', { name: /Remote-Gbrain/ }) as HTMLInputElement).checked).toBe(true);
		expect((screen.getByLabelText('Gbrain-URL') as HTMLInputElement).value).toBe('https://team.example/mcp');
		expect((screen.getByLabelText('Token') as HTMLInputElement).value).toBe('tok');
	});

	it('saves a remote brain into a new profile, makes it the default and tests it', async () => {
		await mountAt(1);
		await fireEvent.click(screen.getByRole('radio', { name: /Remote-Gbrain/ }));
		const save = () => screen.getByRole('button', { name: 'Speichern & testen' }) as HTMLButtonElement;
		expect(save().disabled).toBe(true);
		await fireEvent.input(screen.getByLabelText('Gbrain-URL'), { target: { value: '  https://b.example  ' } });
		await fireEvent.input(screen.getByLabelText('Token'), { target: { value: ' geheim ' } });
		await click('Speichern & testen');
		expect(calls).toEqual(['save_settings', 'test_connection']);
		const profiles = lastSaved().gbrain_profiles!;
		expect(profiles[0].url).toBe('stdio:/old/gbrain serve');
		expect(profiles[1]).toMatchObject({ name: 'Remote-Gbrain', url: 'https://b.example', token: 'geheim' });
		expect(lastSaved().default_gbrain).toBe(profiles[1].id);
		expect(mocked.testConnection).toHaveBeenCalledWith(expect.objectContaining({ default_gbrain: profiles[1].id }), profiles[1].id);
		expect(screen.getByText('Verbunden').classList.contains('ok-line')).toBe(true);
	});
});

describe('thinking', () => {
	it('starts on the free gateway the settings name, with its key, address and model', async () => {
		stored.ai_endpoints = [
			{ id: 'e1', name: 'Gateway', provider: 'openai', base_url: 'https://gw.example/v1', api_key: 'k1', auth_token: '', model: '' }
		];
		stored.scope_thinking = { endpoint_id: 'e1', model: 'm1' };
		await mountAt(2);
		expect((screen.getByRole('radio', { name: /Kostenlos starten/ }) as HTMLInputElement).checked).toBe(true);
		expect((screen.getByLabelText('API-Key') as HTMLInputElement).value).toBe('k1');
		await click('Kostenloses Denken aktivieren');
		// The same provider, address and key: the endpoint is reused, not added again.
		expect(lastSaved().ai_endpoints).toHaveLength(1);
		expect(lastSaved().scope_thinking).toEqual({ endpoint_id: 'e1', model: 'm1' });
		expect(screen.getByText('Kostenloses Denken eingerichtet.')).toBeTruthy();
	});

	it('free thinking without an address uses OpenRouter and its free model', async () => {
		await mountAt(2);
		await fireEvent.click(screen.getByRole('radio', { name: /Kostenlos starten/ }));
		await fireEvent.input(screen.getByLabelText('API-Key'), { target: { value: ' sk-or-1 ' } });
		await click('Kostenloses Denken aktivieren');
		const [endpoint] = lastSaved().ai_endpoints!;
		expect(endpoint).toMatchObject({
			provider: 'openai',
			name: 'Kostenloses Gateway',
			base_url: 'https://openrouter.ai/api/v1',
			api_key: 'sk-or-1',
			auth_token: '',
			model: ''
		});
		expect(lastSaved().scope_thinking).toEqual({ endpoint_id: endpoint.id, model: 'openrouter/free' });
		// No local GBrain yet: nothing to apply the model to.
		expect(calls).toEqual(['save_settings']);
	});

	it('the gateway buttons set the address; OpenRouter also the model when none is typed', async () => {
		await mountAt(2);
		await fireEvent.click(screen.getByRole('radio', { name: /Kostenlos starten/ }));
		await click('Bei LLM Gateway anmelden →');
		await fireEvent.input(screen.getByLabelText('API-Key'), { target: { value: 'k' } });
		await click('Kostenloses Denken aktivieren');
		expect(lastSaved().ai_endpoints![0].base_url).toBe('https://api.llmgateway.io/v1');
		await click('Bei OpenRouter anmelden →');
		expect(mocked.openUrl).toHaveBeenLastCalledWith('https://openrouter.ai/settings/keys');
		await click('Kostenloses Denken aktivieren');
		expect(lastSaved().ai_endpoints!.map((e) => e.base_url)).toEqual([
			'https://api.llmgateway.io/v1',
			'https://openrouter.ai/api/v1'
		]);
	});

	it('applies the thinking model to an initialised local GBrain', async () => {
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true });
		await mountAt(2);
		await fireEvent.click(screen.getByRole('radio', { name: /Kostenlos starten/ }));
		await fireEvent.input(screen.getByLabelText('API-Key'), { target: { value: 'k' } });
		await click('Kostenloses Denken aktivieren');
		expect(calls).toEqual(['save_settings', 'set_synthesis_model']);
	});

	it('an Anthropic key becomes the processing endpoint, reused when it is there, and is tested', async () => {
		stored.ai_endpoints = [
			{ id: 'c1', name: 'Claude', provider: 'claude', base_url: '', api_key: 'sk-ant-1', auth_token: '', model: '' }
		];
		stored.scope_processing = { endpoint_id: 'c1', model: '' };
		await mountAt(2);
		expect((screen.getByLabelText('Anthropic API-Key') as HTMLInputElement).value).toBe('sk-ant-1');
		await click('Speichern & testen');
		expect(lastSaved().ai_endpoints).toHaveLength(1);
		expect(mocked.testAi).toHaveBeenCalledWith(expect.anything(), 'c1');
		await fireEvent.input(screen.getByLabelText('Anthropic API-Key'), { target: { value: 'sk-ant-2' } });
		mocked.testAi.mockRejectedValueOnce('401 ungültiger Schlüssel');
		await click('Speichern & testen');
		const endpoints = lastSaved().ai_endpoints!;
		expect(endpoints.map((e) => e.api_key)).toEqual(['sk-ant-1', 'sk-ant-2']);
		expect(lastSaved().scope_processing).toEqual({ endpoint_id: endpoints[1].id, model: '' });
		expect(screen.getByText('401 ungültiger Schlüssel').classList.contains('err-line')).toBe(true);
	});

	it('starts on Azure when the processing endpoint is one, which leads to the settings', async () => {
		stored.ai_endpoints = [
			{ id: 'a1', name: 'Azure', provider: 'azure', base_url: 'https://x', api_key: 'k', auth_token: '', model: '' }
		];
		stored.scope_processing = { endpoint_id: 'a1', model: '' };
		const { onOpenSettings } = await mountAt(2);
		await click('Azure in den Einstellungen einrichten');
		expect(onOpenSettings).toHaveBeenCalledOnce();
	});

	it('offline with the model present still runs the install, then starts the server', async () => {
		mocked.transcribeStatus.mockResolvedValue({ binary: true, model: true, running: false });
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true });
		await mountAt(2);
		await fireEvent.click(screen.getByRole('radio', { name: /Komplett offline/ }));
		await settle();
		expect(screen.getByText('Modell vorhanden.')).toBeTruthy();
		await click('Komplett offline aktivieren');
		expect(calls).toEqual(['install_transcription', 'save_settings', 'start_transcription', 'set_synthesis_model']);
		expect(lastSaved().scope_thinking).toEqual({ endpoint_id: 'bundled', model: '' });
		expect(screen.getByText('Komplett offline eingerichtet.')).toBeTruthy();
	});

	it('offline without the model shows the download and its progress', async () => {
		let finish!: () => void;
		mocked.installTranscription.mockImplementation(() => new Promise((r) => (finish = () => r(null))));
		await mountAt(2);
		await fireEvent.click(screen.getByRole('radio', { name: /Komplett offline/ }));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Herunterladen & aktivieren' }));
		await settle();
		expect(screen.getByRole('button', { name: 'Lade …' })).toBeTruthy();
		await emit(mocked.listenTranscribeProgress, { phase: 'model', pct: 12, note: 'Sprachmodell wird geladen (~2,5 GB)' });
		expect(screen.getByRole('button', { name: 'Sprachmodell wird geladen (~2,5 GB) · 12 %' })).toBeTruthy();
		finish();
		await settle();
		expect(mocked.listenTranscribeProgress).toHaveBeenCalledOnce();
	});
});

describe('first push', () => {
	it('pushes the example document after finishing', async () => {
		const { onPushFiles, onDone } = await mountAt(3);
		await click('Beispiel ausprobieren');
		expect(calls).toEqual([
			'create_example_document',
			'install_quick_action',
			'install_text_service',
			'install_print_service',
			'save_settings'
		]);
		expect(onPushFiles).toHaveBeenCalledWith(['/tmp/Parloom-Beispiel.md']);
		expect(onDone).not.toHaveBeenCalled();
	});

	it('shows a failed example as an error and does not finish', async () => {
		mocked.createExampleDocument.mockRejectedValue('Permission denied');
		const { onPushFiles } = await mountAt(3);
		await click('Beispiel ausprobieren');
		expect(screen.getByText('Permission denied').classList.contains('err-line')).toBe(true);
		expect(onPushFiles).not.toHaveBeenCalled();
		expect(saved).toEqual([]);
	});

	it('pushes chosen files; a cancelled dialog does nothing', async () => {
		const { onPushFiles } = await mountAt(3);
		await click('Eigene Datei wählen …');
		expect(saved).toEqual([]);
		mocked.pickFiles.mockResolvedValue(['/a.pdf', '/b.txt']);
		await click('Eigene Datei wählen …');
		expect(onPushFiles).toHaveBeenCalledWith(['/a.pdf', '/b.txt']);
		expect(lastSaved().onboarding_done).toBe(true);
	});

	it('names the platform’s file manager and capture source', async () => {
		setPlatform('macos');
		await mountAt(3);
		expect(screen.getByText(/Dateien aus dem Finder ins Parloom-Fenster/)).toBeTruthy();
		expect(screen.getByRole('checkbox', { name: /Finder-Schnellaktion einrichten/ })).toBeTruthy();
	});
});

it('removes its subscriptions when it goes', async () => {
	const unlisten = vi.fn();
	mocked.listenLocalSearchProgress.mockResolvedValue(unlisten);
	mocked.listenTranscribeProgress.mockResolvedValue(unlisten);
	stored.scope_thinking = { endpoint_id: 'bundled', model: '' };
	const { unmount } = await mountAt(0);
	unmount();
	expect(unlisten).toHaveBeenCalledTimes(2);
});
