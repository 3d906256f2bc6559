import { act, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { askConfirm } from '$lib/confirm';
import { loadLanguage, locale, translate } from '$lib/i18n';
import type { AiEndpoint, GbrainProfile, Settings } from '$lib/types';
import { newProfile } from './profiles';
import SettingsPage from './SettingsPage.svelte';

vi.mock('$lib/commands', () => ({
	getSettings: vi.fn(),
	dreamStatus: vi.fn(async () => ({ available: true, enabled: false, last_run: null })),
	runDream: vi.fn(),
	saveSettings: vi.fn(),
	testConnection: vi.fn(),
	testAi: vi.fn(),
	localBrainStatus: vi.fn(),
	ollamaStatus: vi.fn(),
	ollamaPullModel: vi.fn(),
	transcribeStatus: vi.fn(),
	installTranscription: vi.fn(),
	startTranscription: vi.fn(),
	listenTranscribeProgress: vi.fn(),
	setSynthesisModel: vi.fn(),
	embeddingPlan: vi.fn(),
	setEmbeddingModel: vi.fn(),
	setReranker: vi.fn(),
	readAppVersion: vi.fn(),
	consumeUpdateVerification: vi.fn(async () => null),
	checkForUpdate: vi.fn(),
	installUpdate: vi.fn(),
	openUrl: vi.fn(),
	mcpHttpStatus: vi.fn(async () => null),
	restartMcpHttp: vi.fn(),
	generateMcpHttpToken: vi.fn(),
	getMcpActivity: vi.fn(),
	updateLocalBrain: vi.fn(),
	localBrainDoctor: vi.fn(),
	digestStatus: vi.fn(async () => ({ enabled: false, last_run: null, frequency: 'weekly' })),
	reportDeliveryStatus: vi.fn(async () => ({})),
	runDigestNow: vi.fn(),
	exportDigestMarkdown: vi.fn(),
	runReportNow: vi.fn(),
	icloudInboxStatus: vi.fn(async () => ({ key: 'icloud_inbox', available: false })),
	listenDataEvent: vi.fn(async () => () => undefined),
	pickFolder: vi.fn(),
	pickSavePath: vi.fn(),
	revealPath: vi.fn(),
	setupIphoneWatchFolder: vi.fn(),
	appleNotesFolders: vi.fn(),
	importAppleNotes: vi.fn(),
	dataImport: vi.fn(),
	dataExport: vi.fn(),
	dataCancel: vi.fn(),
	skillStatus: vi.fn(async () => null),
	mcpStatus: vi.fn(async () => null),
	checkEnvironment: vi.fn(async () => null),
	textServiceStatus: vi.fn(async () => null),
	printServiceStatus: vi.fn(async () => null),
	exportDiagnostics: vi.fn(),
	uninstallPlan: vi.fn(),
	uninstallPerform: vi.fn(),
	quitApp: vi.fn()
}));
vi.mock('$lib/confirm', () => ({ askConfirm: vi.fn() }));

const mocked = vi.mocked(commands);
const de = (key: string, values?: Record<string, string>) => translate('de', key, values);

const profile = (id: string, fields: Partial<GbrainProfile> = {}): GbrainProfile =>
	newProfile({ id, name: `Brain ${id}`, url: 'https://brain.example.com/mcp', ...fields });

const endpoint = (id: string, provider: string, fields: Partial<AiEndpoint> = {}): AiEndpoint => ({
	id,
	name: `EP ${id}`,
	provider,
	base_url: '',
	api_key: '',
	auth_token: '',
	model: '',
	...fields
});

const scope = (endpoint_id = '', model = '') => ({ endpoint_id, model });

function storedSettings(): Settings {
	return {
		schema_version: 8,
		gbrain_profiles: [profile('local', { name: 'Lokales Brain', url: 'stdio:gbrain serve' }), profile('team')],
		default_gbrain: 'local',
		filetype_rules: [],
		claude_timeout: 600,
		auto_push_enabled: true,
		auto_push_seconds: 60,
		language: 'system',
		question_templates: [],
		draft_templates: [],
		mcp_context_tool_enabled: false,
		context_chip_enabled: false,
		context_chip_shortcut: 'ctrl+alt+c',
		facts_extraction_enabled: false,
		embedding_dimensions: 0,
		embedding_deployment: '',
		reranker_url: '',
		synthesis_model: '',
		embedding_model: '',
		ai_endpoints: [endpoint('claude-default', 'claude', { model: 'sonnet' })],
		scope_processing: scope('claude-default', 'sonnet'),
		scope_thinking: scope(),
		scope_embeddings: scope(),
		scope_reranker: scope(),
		scope_transcription: scope('local')
	};
}

let stored: Settings;

beforeEach(() => {
	locale.set('de');
	stored = storedSettings();
	mocked.getSettings.mockImplementation(async () => structuredClone(stored));
	mocked.saveSettings.mockResolvedValue(null);
	mocked.localBrainStatus.mockRejectedValue('Command local_brain_status not found');
	mocked.ollamaStatus.mockRejectedValue('Command ollama_status not found');
	mocked.transcribeStatus.mockRejectedValue('Command transcribe_status not found');
	mocked.listenTranscribeProgress.mockResolvedValue(() => {});
	mocked.readAppVersion.mockResolvedValue('0.72.3');
	mocked.openUrl.mockResolvedValue();
});

afterEach(() => {
	vi.resetAllMocks();
	vi.useRealTimers();
});

const settle = () =>
	act(async () => {
		for (let i = 0; i < 30; i++) await Promise.resolve();
	});

async function mountPage(props: { onSaved?: (s: Settings) => void; onOpenOnboarding?: () => void } = {}) {
	const view = render(SettingsPage, props);
	await vi.waitFor(() => expect(view.container.querySelector('.settings-page')).not.toBeNull());
	await settle();
	return view;
}

function section(title: string): HTMLElement {
	const heading = screen.getAllByRole('heading', { level: 3 }).find((h) => h.textContent === title);
	if (!heading) throw new Error(`no section ${title}`);
	return heading.closest('section') as HTMLElement;
}

const saved = (call = 0) => mocked.saveSettings.mock.calls[call][0] as Settings;
const saveButton = () => screen.getByRole('button', { name: de('settings.save') });

describe('loading', () => {
	it('shows nothing when the settings cannot be read', async () => {
		mocked.getSettings.mockRejectedValue('kaputt');
		const { container } = render(SettingsPage);
		await settle();
		expect(container.innerHTML).not.toContain('section');
		expect(mocked.localBrainStatus).not.toHaveBeenCalled();
	});

	it('runs its steps in order and goes on past failures', async () => {
		stored.scope_thinking = scope('bundled');
		stored.ai_endpoints!.push(endpoint('ol', 'ollama'));
		stored.scope_embeddings = scope('ol', 'all-minilm');
		const order: string[] = [];
		mocked.localBrainStatus.mockImplementation(async () => {
			order.push('local_brain_status');
			throw 'Command local_brain_status not found';
		});
		mocked.ollamaStatus.mockImplementation(async (model) => {
			order.push(`ollama_status ${model}`);
			throw 'nope';
		});
		mocked.readAppVersion.mockImplementation(async () => (order.push('version'), '1.2.3'));
		mocked.digestStatus.mockImplementation(async () => {
			order.push('digest_status');
			throw 'Command digest_status not found';
		});
		mocked.reportDeliveryStatus.mockImplementation(async () => (order.push('report_delivery_status'), {}));
		mocked.transcribeStatus.mockImplementation(async () => {
			order.push('transcribe_status');
			return { binary: false, model: false, running: false };
		});
		await mountPage();
		expect(order).toEqual([
			'local_brain_status',
			'ollama_status all-minilm',
			'digest_status',
			'report_delivery_status',
			'version',
			'transcribe_status'
		]);
		expect(mocked.listenTranscribeProgress).toHaveBeenCalledTimes(1);
		expect(screen.getByText(/Parloom 1\.2\.3/)).toBeTruthy();
		// A missing status: the local-brain sections stay away and the apply buttons are hints.
		expect(screen.queryByRole('heading', { name: de('settings.localBrain') })).toBeNull();
		const thinking = document.querySelector('.scope-thinking') as HTMLElement;
		expect(within(thinking).getByText(de('settings.synthesis.setupHint'))).toBeTruthy();
		expect(screen.getByText(de('settings.embedding.ollamaChecking'))).toBeTruthy();
	});

	it('asks neither Ollama nor the transcription server when their assignments do not use them', async () => {
		await mountPage();
		expect(mocked.ollamaStatus).not.toHaveBeenCalled();
		expect(mocked.transcribeStatus).not.toHaveBeenCalled();
		expect(mocked.listenTranscribeProgress).not.toHaveBeenCalled();
	});

	it('shows the sections in the fixed order', async () => {
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: false });
		await mountPage();
		expect(screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual(
			[
				'settings.language.title',
				'settings.gbrainEndpoints',
				'settings.pushConfirm',
				'endpoints.title',
				'scopes.title',
				'settings.filetypeMapping',
				'templates.title',
				'draft.settings.title',
				'reports.title',
				'integrations.title',
				'settings.mcpHttp.title',
				'contextTool.title',
				'contextChip.settingsTitle',
				'contextAgent.title',
				'settings.watchFolders',
				'settings.data',
				'settings.diagnostics',
				'settings.extraction',
				'settings.localBrain',
				'dream.title',
				'digestNotify.title',
				'settings.updates',
				'uninstall.title'
			].map((key) => de(key))
		);
	});
});

describe('saving', () => {
	it('goes saving → saved → idle after two seconds, and hands the sent copy to onSaved', async () => {
		vi.useFakeTimers();
		const onSaved = vi.fn();
		let finish: (value: null) => void = () => {};
		mocked.saveSettings.mockImplementation(() => new Promise((resolve) => (finish = resolve)));
		await mountPage({ onSaved });
		await fireEvent.click(saveButton());
		expect(screen.getByRole('button', { name: de('settings.saving') })).toHaveProperty('disabled', true);
		finish(null);
		await settle();
		expect(screen.getByRole('button', { name: de('settings.saved') })).toBeTruthy();
		expect(onSaved).toHaveBeenCalledTimes(1);
		expect(onSaved.mock.calls[0][0]).toBe(saved());
		expect(saved()).toEqual(stored);
		await act(() => vi.advanceTimersByTime(1999));
		expect(screen.getByRole('button', { name: de('settings.saved') })).toBeTruthy();
		await act(() => vi.advanceTimersByTime(1));
		expect(saveButton()).toBeTruthy();
	});

	it('a newer save cancels the earlier one’s return to idle', async () => {
		vi.useFakeTimers();
		await mountPage();
		await fireEvent.click(saveButton());
		await settle();
		await act(() => vi.advanceTimersByTime(1500));
		await fireEvent.click(screen.getByRole('button', { name: de('settings.saved') }));
		await settle();
		await act(() => vi.advanceTimersByTime(1000));
		expect(screen.getByRole('button', { name: de('settings.saved') })).toBeTruthy();
		await act(() => vi.advanceTimersByTime(1000));
		expect(saveButton()).toBeTruthy();
	});

	it.each(['de', 'en', 'fr'] as const)('a failure reads the same in %s and keeps the edits', async (lang) => {
		await loadLanguage(lang);
		locale.set(lang);
		const onSaved = vi.fn();
		mocked.saveSettings.mockRejectedValue('invalid type: null, expected u32 at "auto_push_seconds"');
		const { container } = await mountPage({ onSaved });
		const field = container.querySelector<HTMLInputElement>('input[type=number][min="10"]')!;
		await fireEvent.input(field, { target: { value: '' } });
		await fireEvent.click(within(document.querySelector('.settings-footer') as HTMLElement).getByRole('button', { name: translate(lang, 'settings.save') }));
		await settle();
		expect(container.querySelector('.test-result.err')?.textContent).toBe(
			'Speichern fehlgeschlagen: invalid type: null, expected u32 at "auto_push_seconds"'
		);
		expect(onSaved).not.toHaveBeenCalled();
		expect(field.value).toBe('');
		expect(within(document.querySelector('.settings-footer') as HTMLElement).getByRole('button', { name: translate(lang, 'settings.save') })).toBeTruthy();
	});

	it('an emptied number field goes out as null, not as a missing key', async () => {
		const { container } = await mountPage();
		for (const min of ['10', '60']) {
			const field = container.querySelector<HTMLInputElement>(`input[type=number][min="${min}"]`)!;
			await fireEvent.input(field, { target: { value: '' } });
		}
		await fireEvent.click(saveButton());
		await settle();
		const body = JSON.parse(JSON.stringify(saved()));
		expect(body).toHaveProperty('auto_push_seconds', null);
		expect(body).toHaveProperty('claude_timeout', null);
	});

	it('with auto push off the wait time cannot be edited and is saved as it was', async () => {
		stored.auto_push_enabled = false;
		stored.auto_push_seconds = 45;
		const { container } = await mountPage();
		const field = container.querySelector<HTMLInputElement>('input[type=number][min="10"]')!;
		expect(field.disabled).toBe(true);
		expect(field.closest('.row')?.classList.contains('dimmed')).toBe(true);
		await fireEvent.click(saveButton());
		await settle();
		expect(saved().auto_push_seconds).toBe(45);
	});

	it('the language switches the texts at once; the file keeps it until saved', async () => {
		await mountPage();
		const choice = within(section(de('settings.language.title'))).getByRole('combobox');
		await fireEvent.change(choice, { target: { value: 'en' } });
		await vi.waitFor(() => expect(screen.getByRole('heading', { name: 'Language' })).toBeTruthy());
		expect(mocked.saveSettings).not.toHaveBeenCalled();
		await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
		await settle();
		expect(saved().language).toBe('en');
	});
});

describe('edits that save at once', () => {
	type Edit = [name: string, act: (container: HTMLElement) => Promise<unknown>, saves: boolean];
	const openTeamCard = async () => {
		await fireEvent.click(screen.getByRole('button', { name: /^Brain team/ }));
	};
	const edits: Edit[] = [
		[
			'choosing the push target',
			async () => {
				const kb = section(de('settings.gbrainEndpoints'));
				await fireEvent.change(within(kb).getAllByRole('combobox')[0], { target: { value: 'team' } });
			},
			true
		],
		['the default radio', async () => fireEvent.click(screen.getAllByRole('radio')[1]), true],
		['adding a profile', async () => fireEvent.click(screen.getByRole('button', { name: de('settings.addGbrain') })), true],
		[
			'leaving the name field',
			async () => {
				await openTeamCard();
				const name = screen.getByDisplayValue('Brain team');
				await fireEvent.input(name, { target: { value: 'Firma' } });
				await fireEvent.blur(name);
			},
			true
		],
		[
			'typing a name without leaving the field',
			async () => {
				await openTeamCard();
				await fireEvent.input(screen.getByDisplayValue('Brain team'), { target: { value: 'Firma' } });
			},
			false
		],
		[
			'the auth mode',
			async () => {
				await openTeamCard();
				await fireEvent.change(screen.getByDisplayValue(de('settings.authModeApiKey')), {
					target: { value: 'oauth_client' }
				});
			},
			true
		],
		[
			'leaving the token field',
			async (container) => {
				await openTeamCard();
				const token = container.querySelector<HTMLInputElement>('[data-key="gb-team"] input')!;
				await fireEvent.input(token, { target: { value: 't0k' } });
				await fireEvent.blur(token);
			},
			true
		],
		[
			'removing a profile',
			async () => fireEvent.click(screen.getAllByRole('button', { name: de('settings.deleteEndpoint') })[1]),
			false
		],
		['adding an endpoint', async () => fireEvent.click(screen.getByRole('button', { name: de('endpoints.add') })), false],
		['adding a rule', async () => fireEvent.click(screen.getByRole('button', { name: de('settings.addRule') })), false],
		[
			'switching the context tool',
			async () => fireEvent.click(screen.getByRole('switch', { name: new RegExp(de('contextTool.enable')) })),
			false
		]
	];
	it.each(edits)('%s: saves %s', async (_name, edit, saves) => {
		const { container } = await mountPage();
		await edit(container);
		await settle();
		expect(mocked.saveSettings).toHaveBeenCalledTimes(saves ? 1 : 0);
	});

	it('the saved record carries the edit', async () => {
		await mountPage();
		await fireEvent.click(screen.getAllByRole('radio')[1]);
		await settle();
		expect(saved().default_gbrain).toBe('team');
	});
});

describe('knowledge-base profiles', () => {
	it('adding opens the new card and makes it the default only when there is none', async () => {
		stored.default_gbrain = '';
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: de('settings.addGbrain') }));
		await settle();
		const added = saved().gbrain_profiles!.at(-1)!;
		expect(saved().default_gbrain).toBe(added.id);
		const open = document.querySelector('.profile-card.open') as HTMLElement;
		expect(within(open).getByDisplayValue('Gbrain')).toBeTruthy();
	});

	it('the last profile cannot be removed; removing the default picks the first remaining', async () => {
		await mountPage();
		const removes = () =>
			within(section(de('settings.gbrainEndpoints'))).getAllByRole('button', {
				name: de('settings.deleteEndpoint')
			});
		await fireEvent.click(removes()[0]);
		expect(removes()).toHaveLength(1);
		expect(removes()[0]).toHaveProperty('disabled', true);
		await fireEvent.click(saveButton());
		await settle();
		expect(saved().gbrain_profiles!.map((p) => p.id)).toEqual(['team']);
		expect(saved().default_gbrain).toBe('team');
	});

	it('a stdio URL hides the authentication rows at once and keeps their values', async () => {
		stored.gbrain_profiles![1].token = 'geheim';
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: /^Brain team/ }));
		expect(screen.getByText(de('settings.token'))).toBeTruthy();
		await fireEvent.input(screen.getByDisplayValue('https://brain.example.com/mcp'), {
			target: { value: ' stdio:gbrain serve' }
		});
		expect(screen.queryByText(de('settings.token'))).toBeNull();
		expect(screen.queryByText(de('settings.allowSelfSigned'))).toBeNull();
		expect(screen.getByText(de('settings.localSynthesisHint'))).toBeTruthy();
		await fireEvent.click(saveButton());
		await settle();
		expect(saved().gbrain_profiles![1].token).toBe('geheim');
	});

	it.each([
		[true, true, 1],
		[false, false, 0]
	])('self-signed consent %s: flag %s, %i saves', async (consent, flag, saves) => {
		vi.mocked(askConfirm).mockReturnValue(consent);
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: /^Brain team/ }));
		const toggle = screen.getByRole('switch', { name: new RegExp(de('settings.allowSelfSigned')) });
		await fireEvent.click(toggle);
		await settle();
		expect(askConfirm).toHaveBeenCalledWith(de('settings.allowSelfSignedConsent'));
		expect((toggle as HTMLInputElement).checked).toBe(flag);
		expect(mocked.saveSettings).toHaveBeenCalledTimes(saves);
		if (saves) expect(saved().gbrain_profiles![1].allow_self_signed).toBe(true);
	});

	it('switching self-signed off asks nothing and saves', async () => {
		stored.gbrain_profiles![1].allow_self_signed = true;
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: /^Brain team/ }));
		await fireEvent.click(screen.getByRole('switch', { name: new RegExp(de('settings.allowSelfSigned')) }));
		await settle();
		expect(askConfirm).not.toHaveBeenCalled();
		expect(saved().gbrain_profiles![1].allow_self_signed).toBe(false);
	});

	it('tests run on a deep copy with unsaved edits, several at once', async () => {
		const pending: Record<string, (text: string) => void> = {};
		const copies: Settings[] = [];
		mocked.testConnection.mockImplementation(
			(settings, id) =>
				new Promise((resolve, reject) => {
					copies.push(settings);
					pending[id] = (text) => (text.startsWith('!') ? reject(text.slice(1)) : resolve(text));
				})
		);
		const { container } = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: /^Brain team/ }));
		await fireEvent.input(container.querySelector('[data-key="gb-team"] input')!, { target: { value: 'neu' } });
		const tests = screen.getAllByRole('button', { name: de('settings.test') });
		await fireEvent.click(tests[0]);
		await fireEvent.click(tests[1]);
		expect(screen.getAllByRole('button', { name: de('settings.testing') })).toHaveLength(2);
		expect(copies[1].gbrain_profiles![1].token).toBe('neu');
		copies[1].gbrain_profiles![1].name = 'verändert';
		expect(screen.getByRole('button', { name: /^Brain team/ })).toBeTruthy();
		pending.team('Gbrain erreichbar');
		pending.local('!Gbrain nicht erreichbar');
		await settle();
		expect([...container.querySelectorAll('.test-line')].map((p) => [p.className, p.textContent])).toEqual([
			['test-line err', 'Gbrain nicht erreichbar'],
			['test-line ok', 'Gbrain erreichbar']
		]);
	});

	it('team connect tests a copy with the new profile and adds it only on success', async () => {
		mocked.testConnection.mockRejectedValueOnce('HTTP 401').mockResolvedValueOnce('ok');
		const { container } = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: de('settings.teamConnect.button') }));
		const connect = screen.getByRole('button', { name: de('settings.teamConnect.connect') });
		const url = screen.getByPlaceholderText('https://brain.example-company.com/mcp');
		await fireEvent.input(url, { target: { value: '   ' } });
		expect(connect).toHaveProperty('disabled', true);
		await fireEvent.input(url, { target: { value: ' https://team.example/mcp ' } });
		await fireEvent.input(container.querySelector('[data-key="team-token"] input')!, { target: { value: ' tk ' } });
		await fireEvent.click(connect);
		await settle();
		const [trial, id] = mocked.testConnection.mock.calls[0];
		expect(trial.gbrain_profiles!.at(-1)).toMatchObject({ id, name: 'Team-Brain', url: 'https://team.example/mcp', token: 'tk' });
		expect(screen.getByText('HTTP 401')).toBeTruthy();
		expect(mocked.saveSettings).not.toHaveBeenCalled();
		expect(screen.getAllByRole('radio')).toHaveLength(2);

		await fireEvent.click(connect);
		await settle();
		expect(saved().gbrain_profiles!.map((p) => p.name)).toEqual(['Lokales Brain', 'Brain team', 'Team-Brain']);
		expect(saved().default_gbrain).toBe('local');
		expect(screen.getByText(`✓ ${de('settings.teamConnect.success', { name: 'Team-Brain' })}`)).toBeTruthy();
		expect((url as HTMLInputElement).value).toBe('');
	});

	it('repeated ids render, and open, reveal and remove act on the card at its position', async () => {
		stored.gbrain_profiles = [profile('dup', { name: 'Erster' }), profile('dup', { name: 'Zweiter' })];
		stored.default_gbrain = 'dup';
		stored.draft_templates = [
			{ id: 'x', label: 'A', body: '' },
			{ id: 'x', label: 'B', body: '' },
			{ label: 'ohne id', body: '' } as never
		];
		const { container } = await mountPage();
		expect(screen.getAllByRole('radio')).toHaveLength(2);
		expect(container.querySelectorAll('.draft-template')).toHaveLength(3);
		await fireEvent.click(screen.getByRole('button', { name: /^Zweiter/ }));
		const open = () => document.querySelector('.profile-card.open') as HTMLElement;
		expect(document.querySelectorAll('.profile-card.open')).toHaveLength(1);
		expect(within(open()).getByDisplayValue('Zweiter')).toBeTruthy();
		const field = container.querySelector<HTMLInputElement>('[data-key="gb-dup"] input')!;
		await fireEvent.click(within(field.parentElement!).getByRole('button', { name: de('settings.show') }));
		expect(field.type).toBe('text');
		await fireEvent.click(screen.getByRole('button', { name: /^Erster/ }));
		expect(container.querySelector<HTMLInputElement>('[data-key="gb-dup"] input')!.type).toBe('password');
		await fireEvent.click(screen.getAllByRole('button', { name: de('common.delete') })[1]);
		expect([...container.querySelectorAll<HTMLInputElement>('.draft-template input')].map((i) => i.value)).toEqual([
			'A',
			'ohne id'
		]);
	});
});

describe('masked fields', () => {
	it('are keyed by field and item, start hidden and toggle on their own', async () => {
		stored.gbrain_profiles![1].auth_mode = 'oauth_client';
		stored.ai_endpoints = [endpoint('e1', 'claude', { api_key: 'sk' })];
		const { container } = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: /^Brain team/ }));
		await fireEvent.click(screen.getByRole('button', { name: /^EP e1/ }));
		await fireEvent.click(screen.getByRole('button', { name: de('endpoints.authTokenShow') }));
		const keys = [...container.querySelectorAll<HTMLElement>('.secret-field')].map((f) => f.dataset.key);
		expect(keys).toEqual(['gb-oauth-team', 'ep-key-e1', 'ep-tok-e1']);
		const inputs = () => [...container.querySelectorAll<HTMLInputElement>('.secret-field input')].map((i) => i.type);
		expect(inputs()).toEqual(['password', 'password', 'password']);
		const key = container.querySelector<HTMLElement>('[data-key="ep-key-e1"]')!;
		await fireEvent.click(within(key).getByRole('button'));
		expect(inputs()).toEqual(['password', 'text', 'password']);
		expect(within(key).getByRole('button').textContent?.trim()).toBe(de('settings.hide'));
	});
});

describe('AI endpoints', () => {
	beforeEach(() => {
		stored.ai_endpoints = [
			endpoint('c', 'claude'),
			endpoint('z', 'zeroentropy'),
			endpoint('a', 'azure', { model: 'gpt-4o' })
		];
		stored.filetype_rules = [
			{ suffixes: '.pdf', profile: 'a' },
			{ suffixes: '.txt', profile: 'c' }
		];
		stored.scope_processing = scope('c');
		stored.scope_reranker = scope('z');
	});
	const removeButtons = () =>
		within(section(de('endpoints.title'))).getAllByRole('button', { name: de('endpoints.delete') });

	it('refuses to remove an assigned endpoint; after the reranker is off it goes with its rules', async () => {
		await mountPage();
		await fireEvent.click(removeButtons()[1]);
		expect(screen.getByText(de('endpoints.deleteBlocked'))).toBeTruthy();
		const reranker = screen.getByDisplayValue('EP z — ZeroEntropy');
		await fireEvent.change(reranker, { target: { value: '' } });
		await fireEvent.click(removeButtons()[2]);
		expect(screen.queryByText(de('endpoints.deleteBlocked'))).toBeNull();
		await fireEvent.click(removeButtons()[1]);
		await fireEvent.click(saveButton());
		await settle();
		expect(saved().ai_endpoints!.map((e) => e.id)).toEqual(['c']);
		expect(saved().filetype_rules).toEqual([{ suffixes: '.txt', profile: 'c' }]);
		expect(mocked.saveSettings).toHaveBeenCalledTimes(1);
	});

	it('an unsaved endpoint is tested through test_ai with a copy; other providers have no test', async () => {
		mocked.testAi.mockResolvedValue('KI erreichbar');
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: de('endpoints.add') }));
		const card = screen.getAllByRole('button', { name: /^\(unbenannt\)/ })[0].closest('.card') as HTMLElement;
		await fireEvent.input(within(card).getAllByRole('textbox')[0], { target: { value: 'Neu' } });
		await fireEvent.click(within(card).getByRole('button', { name: de('settings.test') }));
		await settle();
		const [copy, id] = mocked.testAi.mock.calls[0];
		expect(copy.ai_endpoints!.at(-1)).toMatchObject({ id, name: 'Neu', provider: 'claude' });
		expect(within(card).getByText('KI erreichbar').className).toBe('test-line ok');
		const ze = screen.getByRole('button', { name: /^EP z/ }).closest('.card') as HTMLElement;
		expect(within(ze).getByText(de('endpoints.testUnavailable'))).toBeTruthy();
	});

	it('a rule naming an endpoint that is not offered shows no choice and keeps its value', async () => {
		stored.filetype_rules = [{ suffixes: '.pdf', profile: 'z' }];
		const { container } = await mountPage();
		const choice = container.querySelector<HTMLSelectElement>('.filetype-rule select')!;
		expect(choice.selectedIndex).toBe(-1);
		expect([...choice.options].map((o) => o.textContent?.trim())).toEqual(['EP c', 'EP a (gpt-4o)']);
		await fireEvent.click(saveButton());
		await settle();
		expect(saved().filetype_rules).toEqual([{ suffixes: '.pdf', profile: 'z' }]);
	});
});

describe('assignment', () => {
	beforeEach(() => {
		stored.ai_endpoints = [
			endpoint('o', 'openai'),
			endpoint('ze', 'zeroentropy'),
			endpoint('vo', 'voyage'),
			endpoint('ol', 'ollama')
		];
		stored.scope_embeddings = scope('o');
		stored.embedding_dimensions = 1024;
	});
	const embeddingsChoice = () => screen.getByDisplayValue('EP o — OpenAI-kompatibel');
	const dims = (container: HTMLElement) =>
		[...container.querySelectorAll<HTMLSelectElement>('.scope-embeddings select')][1];

	it.each([
		['ze', 1024, 2560],
		['vo', 512, 512],
		['local', 1024, 0],
		['', 1024, 0]
	])('switching embeddings to %j with %i gives %i', async (id, before, after) => {
		stored.embedding_dimensions = before;
		await mountPage();
		await fireEvent.change(embeddingsChoice(), { target: { value: id } });
		await fireEvent.click(saveButton());
		await settle();
		expect(saved().embedding_dimensions).toBe(after);
	});

	it('an OpenAI endpoint offers 1536, 1024 and 512 with an empty model, none for nomic-embed-text', async () => {
		const { container } = await mountPage();
		expect([...dims(container).options].map((o) => o.value)).toEqual(['1536', '1024', '512']);
		expect(dims(container).value).toBe('1024');
		await fireEvent.input(screen.getByPlaceholderText('text-embedding-3-large'), {
			target: { value: 'nomic-embed-text' }
		});
		expect(dims(container)).toBeUndefined();
	});

	it('Ollama: only the latest status answer counts, and a pull refreshes it', async () => {
		const answers: ((value: unknown) => void)[] = [];
		mocked.ollamaStatus.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
		mocked.ollamaPullModel.mockResolvedValue('pulled');
		await mountPage();
		await fireEvent.change(embeddingsChoice(), { target: { value: 'ol' } });
		const model = screen.getByPlaceholderText('nomic-embed-text');
		await fireEvent.input(model, { target: { value: 'all-minilm' } });
		await fireEvent.change(model);
		expect(mocked.ollamaStatus.mock.calls.map(([m]) => m)).toEqual(['nomic-embed-text', 'all-minilm']);
		answers[1]({ installed: true, model_present: false });
		await settle();
		answers[0]({ installed: false, model_present: false });
		await settle();
		expect(screen.getByText(de('settings.embedding.ollamaModelMissing'))).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: de('settings.embedding.pull') }));
		await settle();
		expect(mocked.ollamaPullModel).toHaveBeenCalledWith('all-minilm');
		expect(screen.getByText('pulled').className).toBe('ok-line');
		expect(mocked.ollamaStatus).toHaveBeenCalledTimes(3);
		expect(screen.getByText(de('settings.embedding.ollamaChecking'))).toBeTruthy();
	});

	it.each([
		[{ mode: 'noop', destructive: false }, 'settings.embedding.noChange', null],
		[{ mode: 'reembed', destructive: false }, null, 'settings.embedding.reembedConfirm'],
		[{ mode: 'reinit', destructive: true }, null, 'settings.embedding.reinitConfirm']
	])('an embedding plan %j', async (plan, line, confirmKey) => {
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true });
		mocked.embeddingPlan.mockResolvedValue(plan);
		mocked.setEmbeddingModel.mockResolvedValue('neu eingebettet');
		const { container } = await mountPage();
		const embeddings = container.querySelector('.scope-embeddings') as HTMLElement;
		await fireEvent.click(within(embeddings).getByRole('button', { name: de('settings.embedding.apply') }));
		await settle();
		expect(mocked.saveSettings).toHaveBeenCalledTimes(1);
		if (line) {
			expect(screen.getByText(de(line))).toBeTruthy();
			expect(container.querySelector('.scope-embeddings .danger')).toBeNull();
			return;
		}
		expect(!!container.querySelector('.scope-embeddings .danger')).toBe(plan.destructive);
		await fireEvent.click(screen.getByRole('button', { name: de(confirmKey!) }));
		await settle();
		expect(mocked.setEmbeddingModel).toHaveBeenCalledTimes(1);
		expect(screen.getByText('neu eingebettet')).toBeTruthy();
		expect(mocked.localBrainStatus).toHaveBeenCalledTimes(2);
		expect(within(embeddings).getByRole('button', { name: de('settings.embedding.apply') })).toBeTruthy();
	});

	it('an apply runs even when its save failed, and shows both', async () => {
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true });
		mocked.saveSettings.mockRejectedValue('kaputt');
		mocked.setReranker.mockRejectedValue('Reranker nicht gesetzt');
		const { container } = await mountPage();
		const reranker = container.querySelector('.scope-reranker') as HTMLElement;
		await fireEvent.click(within(reranker).getByRole('button', { name: de('settings.synthesis.apply') }));
		await settle();
		expect(mocked.setReranker).toHaveBeenCalledTimes(1);
		expect(within(reranker).getByText('Reranker nicht gesetzt').className).toBe('err-line');
		expect(container.querySelector('.test-result.err')?.textContent).toBe('Speichern fehlgeschlagen: kaputt');
	});

	it('a thinking model typed while bundled also sets synthesis_model; with an endpoint it does not', async () => {
		await mountPage();
		const thinking = screen.getByDisplayValue(de('scopes.thinking.standard'));
		await fireEvent.change(thinking, { target: { value: 'bundled' } });
		await fireEvent.input(screen.getByPlaceholderText('voxtral-mini-3b'), { target: { value: 'v1' } });
		await fireEvent.change(thinking, { target: { value: 'o' } });
		await fireEvent.input(screen.getByPlaceholderText(de('scopes.thinking.modelPlaceholder')), {
			target: { value: 'gpt-4o' }
		});
		await fireEvent.click(saveButton());
		await settle();
		expect(saved().scope_thinking).toEqual({ endpoint_id: 'o', model: 'gpt-4o' });
		expect(saved().synthesis_model).toBe('v1');
		expect(mocked.listenTranscribeProgress).toHaveBeenCalledTimes(1);
	});

	it('installs the bundled model with its progress, then reads the status and starts the server', async () => {
		stored.scope_thinking = scope('bundled');
		let progress: (p: { phase: string; pct: number; note: string }) => void = () => {};
		mocked.listenTranscribeProgress.mockImplementation(async (callback) => ((progress = callback), () => {}));
		mocked.transcribeStatus
			.mockResolvedValueOnce({ binary: false, model: false, running: false })
			.mockResolvedValueOnce({ binary: true, model: true, running: false });
		let finish: () => void = () => {};
		mocked.installTranscription.mockImplementation(() => new Promise((resolve) => (finish = () => resolve(null))));
		mocked.startTranscription.mockResolvedValue(null);
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: de('settings.synthesis.bundled.install') }));
		expect(screen.getByText(`${de('settings.synthesis.bundled.installing')} · 0 %`)).toBeTruthy();
		progress({ phase: 'model', pct: 42, note: 'Sprachmodell wird geladen (~2,5 GB)' });
		await settle();
		expect(screen.getByText('Sprachmodell wird geladen (~2,5 GB) · 42 %')).toBeTruthy();
		finish();
		await settle();
		expect(mocked.startTranscription).toHaveBeenCalledTimes(1);
		expect(screen.getByText(de('settings.synthesis.bundled.ready'))).toBeTruthy();
	});

	it('a failed download shows in the thinking card and brings the button back', async () => {
		stored.scope_thinking = scope('bundled');
		mocked.transcribeStatus.mockResolvedValue({ binary: true, model: false, running: false });
		mocked.installTranscription.mockRejectedValue('Download fehlgeschlagen (Sprachmodell wird geladen (~2,5 GB))');
		const { container } = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: de('settings.synthesis.bundled.install') }));
		await settle();
		const thinking = container.querySelector('.scope-thinking') as HTMLElement;
		expect(within(thinking).getByText(/^Download fehlgeschlagen/).className).toBe('err-line');
		expect(within(thinking).getByRole('button', { name: de('settings.synthesis.bundled.install') })).toBeTruthy();
		expect(mocked.startTranscription).not.toHaveBeenCalled();
	});

	it('the processing model is the endpoint’s own and transcription cannot be changed', async () => {
		stored.ai_endpoints!.push(endpoint('c', 'claude', { model: 'opus' }));
		stored.scope_processing = scope('c');
		const { container } = await mountPage();
		const processing = container.querySelector('.scope-processing') as HTMLElement;
		expect(within(processing).getByDisplayValue('opus')).toHaveProperty('disabled', true);
		expect(container.querySelector('.scope-transcription select')).toHaveProperty('disabled', true);
	});
});

describe('local brain', () => {
	const block = () => document.querySelector('.local-brain-block') as HTMLElement;

	it('shows the version, updates and reads the status again', async () => {
		mocked.localBrainStatus.mockResolvedValueOnce({ gbrain: true, initialized: true, version: null });
		mocked.localBrainStatus.mockResolvedValueOnce({ gbrain: true, initialized: true, version: '0.9.2' });
		mocked.updateLocalBrain.mockResolvedValue('GBrain aktualisiert (0.9.2)');
		await mountPage();
		expect(within(block()).getByText(de('settings.installed'))).toBeTruthy();
		await fireEvent.click(within(block()).getByRole('button', { name: de('settings.update') }));
		await settle();
		expect(within(block()).getByText('GBrain aktualisiert (0.9.2)').className).toContain('ok-line');
		expect(within(block()).getByText('0.9.2')).toBeTruthy();
	});

	it('shows a failed update as an error line', async () => {
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true, version: '0.9.1' });
		mocked.updateLocalBrain.mockRejectedValue('bun install fehlgeschlagen');
		await mountPage();
		await fireEvent.click(within(block()).getByRole('button', { name: de('settings.update') }));
		await settle();
		expect(within(block()).getByText('bun install fehlgeschlagen').className).toContain('err-line');
	});

	it.each([
		{
			name: 'every check fine',
			report: { health_score: 0.874, status: 'healthy', checks: [{ name: 'db', status: 'ok' }, { name: 'x', status: 'skipped' }] },
			line: 'Gesundheit: 87 % · healthy · keine Auffälligkeiten',
			issues: []
		},
		{
			name: 'checks under another key, one with a message, one without',
			report: { health_score: 0.5, status: 'warn', results: [{ name: 'embeddings', status: 'warn', message: '12 Seiten ohne Vektor' }, { name: 'config', status: 'fail' }, { name: 'db', status: 'pass' }] },
			line: 'Gesundheit: 50 % · warn',
			issues: ['embeddings 12 Seiten ohne Vektor', 'config fail']
		},
		{ name: 'no status', report: { health_score: 1 }, line: 'Gesundheit: 100 % · ? · keine Auffälligkeiten', issues: [] }
	])('self-test: $name', async ({ report, line, issues }) => {
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true });
		mocked.localBrainDoctor.mockResolvedValue(report);
		await mountPage();
		await fireEvent.click(within(block()).getByRole('button', { name: de('settings.doctor.run') }));
		await settle();
		expect(within(block()).getByText((_, el) => el?.tagName === 'P' && el.textContent?.replace(/\s+/g, ' ').trim() === line)).toBeTruthy();
		expect([...block().querySelectorAll('.issues li')].map((li) => li.textContent?.trim())).toEqual(issues);
	});

	it('shows a self-test that could not run as its error', async () => {
		mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true });
		mocked.localBrainDoctor.mockRejectedValue('Diagnose fehlgeschlagen: kaputt');
		await mountPage();
		await fireEvent.click(within(block()).getByRole('button', { name: de('settings.doctor.run') }));
		await settle();
		expect(within(block()).getByText('Diagnose fehlgeschlagen: kaputt')).toBeTruthy();
	});
});

describe('about', () => {
	it('offers the set-up review only with onOpenOnboarding and opens the legal links in the browser', async () => {
		const onOpenOnboarding = vi.fn();
		await mountPage({ onOpenOnboarding });
		await fireEvent.click(screen.getByRole('button', { name: de('settings.checkSetup') }));
		expect(onOpenOnboarding).toHaveBeenCalledTimes(1);
		await fireEvent.click(screen.getByRole('button', { name: de('settings.legal.imprint') }));
		expect(mocked.openUrl).toHaveBeenCalledWith(expect.stringMatching(/^https:\/\//));
	});

	it('has no set-up link without onOpenOnboarding', async () => {
		await mountPage();
		expect(screen.queryByRole('button', { name: de('settings.checkSetup') })).toBeNull();
	});
});
