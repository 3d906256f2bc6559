// The first-run wizard's state and actions: one working copy of the settings, saved whole after
// each choice, and the commands each step runs. The view only renders it.

import {
	createExampleDocument,
	getSettings,
	installLocalBrain,
	installLocalSearch,
	installPrintService,
	installQuickAction,
	installTextService,
	installTranscription,
	listenInstallLocalBrainProgress,
	listenLocalSearchProgress,
	listenTranscribeProgress,
	localBrainStatus,
	pickFiles,
	saveSettings,
	setSynthesisModel,
	startTranscription,
	testAi,
	testConnection,
	transcribeStatus
} from '$lib/commands';
import type { LocalBrainStatus, ResultLine, Settings, TranscribeStatus } from '$lib/types';
import { subscribe } from '$lib/listening';
import {
	adoptLocalProfile,
	adoptRemoteProfile,
	freeDefaultModel,
	initialAiChoice,
	initialBrainChoice,
	llmGatewayApi,
	openRouterApi,
	setLocalSearch,
	useAnthropic,
	useFreeThinking,
	type AiKind,
	type Progress
} from './setup';

export const stepKeys = [
	'onboarding.stepWelcome',
	'onboarding.stepBrain',
	'onboarding.stepAi',
	'onboarding.stepFirstPush'
] as const;

const failed = (reason: unknown): ResultLine => ({ ok: false, text: String(reason) });

export interface WizardCallbacks {
	onDone: () => void;
	onPushFiles: (paths: string[]) => void;
	/** The free gateway's name in the page's language. */
	freeGatewayName: () => string;
	bundledSuccess: () => string;
}

export class Wizard {
	settings = $state<Settings | null>(null);
	status = $state<LocalBrainStatus | null>(null);
	step = $state(0);

	brainKind = $state<'local' | 'remote'>('local');
	withSearch = $state(true);
	remoteUrl = $state('');
	remoteToken = $state('');
	localBusy = $state(false);
	localResult = $state<ResultLine | null>(null);
	searchProgress = $state<Progress | null>(null);
	brainProgress = $state<Progress | null>(null);
	remoteBusy = $state(false);
	remoteResult = $state<ResultLine | null>(null);

	aiKind = $state<AiKind>('anthropic');
	anthropicKey = $state('');
	freeKey = $state('');
	freeBaseUrl = $state('');
	freeModel = $state('');
	aiBusy = $state(false);
	aiResult = $state<ResultLine | null>(null);
	transcribe = $state<TranscribeStatus | null>(null);
	bundledProgress = $state<Progress | null>(null);

	quickAction = $state(true);
	textService = $state(true);
	printService = $state(true);
	pushBusy = $state(false);
	pushError = $state('');

	readonly #callbacks: WizardCallbacks;
	#unlisteners: (() => void)[] = [];
	#transcribeWatched = false;
	#searching = false;
	#disposed = false;

	constructor(callbacks: WizardCallbacks) {
		this.#callbacks = callbacks;
	}

	get initialized() {
		return this.status?.initialized === true;
	}

	async load(): Promise<void> {
		// A late event of a finished search install must not cover the GBrain install's phases.
		this.#unlisteners.push(
			subscribe(() =>
				listenLocalSearchProgress((progress) => {
					if (this.#searching) this.searchProgress = progress;
				})
			)
		);
		const [settings, status] = await Promise.all([
			getSettings().catch(() => null),
			this.#readStatus()
		]);
		if (this.#disposed || !settings) return;
		this.status = status;
		const brain = initialBrainChoice(settings);
		if (brain.kind === 'remote') {
			this.brainKind = 'remote';
			this.remoteUrl = brain.url;
			this.remoteToken = brain.token;
		}
		const ai = initialAiChoice(settings);
		this.aiKind = ai.kind;
		this.anthropicKey = ai.anthropicKey;
		this.freeKey = ai.freeKey;
		this.freeBaseUrl = ai.freeBaseUrl;
		this.freeModel = ai.freeModel;
		this.settings = settings;
		if (ai.kind === 'bundled') await this.watchTranscribe();
	}

	#readStatus(): Promise<LocalBrainStatus | null> {
		return localBrainStatus().catch(() => null);
	}

	#save(): Promise<null> {
		return saveSettings($state.snapshot(this.settings) as Settings);
	}

	#working(): Settings {
		if (!this.settings) throw new Error('settings not loaded');
		return this.settings;
	}

	back() {
		if (this.step > 0) this.step -= 1;
	}

	next() {
		if (this.step < stepKeys.length - 1) this.step += 1;
	}

	// ---- Your Brain

	async setUpLocal(): Promise<void> {
		const settings = this.#working();
		this.localBusy = true;
		this.localResult = null;
		const withSearch = this.withSearch;
		let stopBrainEvents: (() => void) | undefined;
		try {
			setLocalSearch(settings, withSearch);
			await this.#save();
			if (withSearch) {
				this.#searching = true;
				await installLocalSearch(true).finally(() => (this.#searching = false));
				this.searchProgress = null;
			}
			stopBrainEvents = await listenInstallLocalBrainProgress(
				(progress) => (this.brainProgress = progress)
			).catch(() => undefined);
			const text = await installLocalBrain();
			const status = await this.#readStatus();
			if (status) this.status = status;
			adoptLocalProfile(settings, status?.stdio_url ?? '');
			await this.#save();
			const search = withSearch ? ' Lokale Suche ist aktiv.' : '';
			this.localResult = { ok: true, text: `${text} — als Standard gesetzt.${search}` };
		} catch (reason) {
			this.localResult = failed(reason);
		} finally {
			stopBrainEvents?.();
			this.localBusy = false;
			this.searchProgress = null;
			this.brainProgress = null;
		}
	}

	async saveRemote(): Promise<void> {
		const settings = this.#working();
		this.remoteBusy = true;
		this.remoteResult = null;
		try {
			const profile = adoptRemoteProfile(settings, this.remoteUrl, this.remoteToken);
			await this.#save();
			const copy = $state.snapshot(settings) as Settings;
			this.remoteResult = { ok: true, text: await testConnection(copy, profile.id) };
		} catch (reason) {
			this.remoteResult = failed(reason);
		} finally {
			this.remoteBusy = false;
		}
	}

	// ---- AI

	chooseAi(kind: AiKind) {
		this.aiKind = kind;
		this.aiResult = null;
		if (kind === 'bundled') this.watchTranscribe();
	}

	/** The transcription status, and its download's progress from the first use on. */
	async watchTranscribe(): Promise<void> {
		if (!this.#transcribeWatched) {
			this.#transcribeWatched = true;
			this.#unlisteners.push(
				subscribe(() =>
					listenTranscribeProgress((progress) => {
						if (this.aiBusy) this.bundledProgress = progress;
					})
				)
			);
		}
		this.transcribe = await transcribeStatus().catch(() => null);
	}

	async #runAi(run: () => Promise<string>): Promise<void> {
		this.aiBusy = true;
		this.aiResult = null;
		try {
			this.aiResult = { ok: true, text: await run() };
		} catch (reason) {
			this.aiResult = failed(reason);
		} finally {
			this.aiBusy = false;
			this.bundledProgress = null;
		}
	}

	saveAnthropic(): Promise<void> {
		return this.#runAi(async () => {
			const settings = this.#working();
			const id = useAnthropic(settings, this.anthropicKey);
			await this.#save();
			return testAi($state.snapshot(settings) as Settings, id);
		});
	}

	/** OpenRouter's address, and its free model unless one is typed. */
	pickOpenRouter() {
		this.freeBaseUrl = openRouterApi;
		if (this.freeModel.trim() === '') this.freeModel = freeDefaultModel;
	}

	pickLlmGateway() {
		this.freeBaseUrl = llmGatewayApi;
	}

	activateFree(): Promise<void> {
		return this.#runAi(async () => {
			const settings = this.#working();
			useFreeThinking(settings, this.freeKey, this.freeBaseUrl, this.freeModel, this.#callbacks.freeGatewayName());
			await this.#save();
			if (this.initialized) await setSynthesisModel();
			return 'Kostenloses Denken eingerichtet.';
		});
	}

	activateBundled(): Promise<void> {
		return this.#runAi(async () => {
			const settings = this.#working();
			await installTranscription();
			settings.scope_thinking = { endpoint_id: 'bundled', model: '' };
			await this.#save();
			await this.watchTranscribe();
			startTranscription().catch(() => undefined);
			if (this.initialized) await setSynthesisModel();
			return this.#callbacks.bundledSuccess();
		});
	}

	// ---- Finish

	/** Installs the chosen share services (their failures do not matter), then marks the wizard done. */
	async finish(): Promise<boolean> {
		const settings = this.#working();
		const installs: [boolean, () => Promise<unknown>][] = [
			[this.quickAction, installQuickAction],
			[this.textService, installTextService],
			[this.printService, installPrintService]
		];
		for (const [wanted, install] of installs) {
			if (wanted) await install().catch(() => undefined);
		}
		settings.onboarding_done = true;
		try {
			await this.#save();
		} catch (reason) {
			// Left unsaved, the main page would open the wizard again at once.
			settings.onboarding_done = false;
			this.pushError = String(reason);
			return false;
		}
		return true;
	}

	async finishThenDone(): Promise<void> {
		this.pushError = '';
		if (await this.finish()) this.#callbacks.onDone();
	}

	async tryExample(): Promise<void> {
		this.pushBusy = true;
		this.pushError = '';
		try {
			const path = await createExampleDocument();
			if (await this.finish()) this.#callbacks.onPushFiles([path]);
		} catch (reason) {
			this.pushError = String(reason);
		} finally {
			this.pushBusy = false;
		}
	}

	async chooseFiles(): Promise<void> {
		this.pushError = '';
		const paths = await pickFiles().catch(() => [] as string[]);
		if (paths.length === 0) return;
		if (await this.finish()) this.#callbacks.onPushFiles(paths);
	}

	dispose(): void {
		this.#disposed = true;
		this.#unlisteners.forEach((unlisten) => unlisten());
		this.#unlisteners = [];
	}
}
