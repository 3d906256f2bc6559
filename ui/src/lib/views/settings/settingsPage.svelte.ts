// The settings page's own state: the working copy of the whole settings record, its save, the
// reveal flags of the masked fields, and the status values that several sections read.

import {
	digestStatus,
	getSettings,
	icloudInboxStatus,
	listenDataEvent,
	listenTranscribeProgress,
	localBrainStatus,
	ollamaStatus,
	consumeUpdateVerification,
	readAppVersion,
	reportDeliveryStatus,
	saveSettings,
	transcribeStatus
} from '$lib/commands';
import { setLocale } from '$lib/i18n';
import { LeaveQuestion, leaveWith } from '$lib/leave.svelte';
import { Newest } from '$lib/newest';
import type {
	CaptureSourceStatus,
	DeliveryStatus,
	LocalBrainStatus,
	OllamaStatus,
	Settings,
	TranscribeStatus
} from '$lib/types';
import { effectiveEmbeddingModel, effectiveEmbeddingProvider } from './ai';
import { DataJobState } from './dataJob.svelte';
import { deliveriesOf } from './schedules';

export type SaveState = 'idle' | 'saving' | 'saved';

/** What consume_update_verification answers about the last update. */
export interface UpdateOutcome {
	outcome: 'success' | 'versionMismatch' | 'bundlePathMismatch';
	expected?: string;
	actual?: string;
}

/** What every section of the page is given. */
export interface SectionProps {
	page: SettingsPageState;
}

/** The same wording in every language. */
export const saveFailedPrefix = 'Speichern fehlgeschlagen: ';

const savedShownMs = 2000;

/** Which masked fields show their text, by field key. */
export class RevealFlags {
	#shown = $state<Record<string, boolean>>({});

	shown(flag: string): boolean {
		return this.#shown[flag] === true;
	}

	toggle(flag: string): void {
		this.#shown[flag] = !this.shown(flag);
	}
}

export class SettingsPageState {
	/** The working copy. The page renders nothing until the load has filled it. */
	settings = $state<Settings>({});
	loaded = $state(false);
	saveState = $state<SaveState>('idle');
	/** The footer's error line; the MCP server section puts its own failures here too. */
	error = $state('');
	/** Reveal flags of the masked fields; all off when the page opens. */
	readonly revealed = new RevealFlags();
	localBrain = $state<LocalBrainStatus | null>(null);
	appVersion = $state('');
	/** How the last update ended when it did not take effect; null otherwise. */
	updateOutcome = $state<UpdateOutcome | null>(null);
	/** The embeddings assignment's Ollama status; null while unknown. */
	ollama = $state<OllamaStatus | null>(null);
	/** The bundled answering model: its server's status, and its download while it runs. */
	transcribe = $state<TranscribeStatus | null>(null);
	installing = $state(false);
	progress = $state<{ pct: number; note: string } | null>(null);
	/** The digest's last run in Unix seconds; null when it never ran or is unknown. */
	digestLastRun = $state<number | null>(null);
	/** The last webhook delivery of each report, by report id. */
	deliveries = $state<Record<string, DeliveryStatus>>({});
	/** The iCloud capture folder's status, asked once as the page opens; null when unknown. */
	captureStatus = $state<CaptureSourceStatus | null>(null);
	/** The data section's running job and its last result. */
	readonly dataJob = new DataJobState();
	/** Asked before the page is left with changes not saved: save, discard or stay. */
	readonly question = new LeaveQuestion();
	// The record as stored, to tell the working copy's changes from it.
	#stored = $state<Settings>({});

	readonly #onSaved: ((saved: Settings) => void) | undefined;
	#savedTimer: ReturnType<typeof setTimeout> | undefined;
	#unlisteners: (() => void)[] = [];
	#disposed = false;
	readonly #ollamaAsked = new Newest();
	#bundledWatched = false;

	constructor(onSaved?: (saved: Settings) => void) {
		this.#onSaved = onSaved;
	}

	get disposed() {
		return this.#disposed;
	}

	/** A local GBrain exists: the local-brain sections show. */
	get hasLocalBrain() {
		return this.localBrain?.gbrain === true;
	}

	/** The local GBrain is set up: the apply buttons replace the set-up hints. */
	get brainInitialized() {
		return this.localBrain?.initialized === true;
	}

	/** A deep copy of the working copy as plain data, detached from the controls. */
	copy(): Settings {
		return $state.snapshot(this.settings) as Settings;
	}

	/**
	 * Loads the record, then runs `steps` in order; a failing step does not stop the others.
	 * Without the record the page stays empty.
	 */
	async load(steps: readonly ((page: SettingsPageState) => Promise<unknown>)[]): Promise<void> {
		let settings: Settings;
		try {
			settings = await getSettings();
		} catch {
			return;
		}
		if (this.#disposed) return;
		this.settings = settings;
		this.#stored = structuredClone(settings);
		this.loaded = true;
		for (const step of steps) {
			await step(this).catch(() => undefined);
			if (this.#disposed) return;
		}
	}

	/** Saves the whole working copy; true when it was stored. */
	async save(): Promise<boolean> {
		clearTimeout(this.#savedTimer);
		this.saveState = 'saving';
		this.error = '';
		const copy = this.copy();
		try {
			await saveSettings(copy);
		} catch (reason) {
			this.saveState = 'idle';
			this.error = saveFailedPrefix + String(reason);
			return false;
		}
		this.saveState = 'saved';
		this.#stored = copy;
		this.#onSaved?.(copy);
		this.#savedTimer = setTimeout(() => (this.saveState = 'idle'), savedShownMs);
		return true;
	}

	/** Whether the working copy holds changes that are not stored. */
	get unsaved(): boolean {
		return this.loaded && JSON.stringify(this.copy()) !== JSON.stringify(this.#stored);
	}

	/**
	 * Whether the page may be left: at once without changes, else once the user saved them or
	 * discarded them. Discarded, the language the page showed goes back to the stored one.
	 */
	leave(): true | Promise<boolean> {
		return leaveWith(this.question, this.unsaved, () => this.save(), () => {
			this.settings = structuredClone($state.snapshot(this.#stored) as Settings);
			setLocale(this.#stored.language);
		});
	}

	/** Keeps an event subscription until the page closes. */
	async listen(register: () => Promise<() => void>): Promise<void> {
		const unlisten = await register();
		if (this.#disposed) unlisten();
		else this.#unlisteners.push(unlisten);
	}

	async loadLocalBrain(): Promise<void> {
		this.localBrain = await localBrainStatus().catch(() => this.localBrain);
	}

	async loadDigestStatus(): Promise<void> {
		const status = (await digestStatus()) as { last_run?: unknown } | null;
		this.digestLastRun = typeof status?.last_run === 'number' ? status.last_run : null;
	}

	async loadDeliveries(): Promise<void> {
		this.deliveries = deliveriesOf(await reportDeliveryStatus());
	}

	async loadAppVersion(): Promise<void> {
		this.appVersion = await readAppVersion();
	}

	/** Compares the marker of the last update with what runs now; success shows nothing. */
	async loadUpdateVerification(): Promise<void> {
		const outcome = (await consumeUpdateVerification()) as UpdateOutcome | null;
		this.updateOutcome = outcome && outcome.outcome !== 'success' ? outcome : null;
	}

	/**
	 * Asks Ollama about the effective embeddings model when Ollama is the provider, else forgets
	 * the status. Only the latest request's answer counts.
	 */
	async refreshOllama(): Promise<void> {
		const newest = this.#ollamaAsked.ask();
		this.ollama = null;
		if (effectiveEmbeddingProvider(this.settings) !== 'ollama') return;
		const status = await ollamaStatus(effectiveEmbeddingModel(this.settings)).catch(() => null);
		if (newest()) this.ollama = status as OllamaStatus | null;
	}

	async loadCaptureStatus(): Promise<void> {
		this.captureStatus = await icloudInboxStatus()
			.then((status) => status as CaptureSourceStatus)
			.catch(() => null);
	}

	/** The data jobs' reports, for as long as the page lives. */
	async listenDataJobs(): Promise<void> {
		await this.listen(() => listenDataEvent((event) => this.dataJob.receive(event)));
	}

	async loadTranscribe(): Promise<void> {
		this.transcribe = await transcribeStatus().catch(() => null);
	}

	/** The bundled model's status, and its download progress from now on (subscribed once). */
	async watchBundled(): Promise<void> {
		const subscribe = !this.#bundledWatched;
		this.#bundledWatched = true;
		await Promise.all([
			this.loadTranscribe(),
			subscribe &&
				this.listen(() =>
					listenTranscribeProgress(({ pct, note }) => {
						if (this.installing) this.progress = { pct, note };
					})
				).catch(() => undefined)
		]);
	}

	dispose(): void {
		this.#disposed = true;
		clearTimeout(this.#savedTimer);
		this.#unlisteners.forEach((unlisten) => unlisten());
		this.#unlisteners = [];
	}
}
