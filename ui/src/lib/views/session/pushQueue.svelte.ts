// The main window's push queue: each file gets a capture session of its own, the next one
// starting as soon as the current one shows its preview, so the user decides on one file while
// the engine extracts the next. Retries started from the history view share its event routing.

import { SvelteSet } from 'svelte/reactivity';
import {
	cancelQueuedFiles,
	cancelSession,
	confirmDecision,
	retryPush,
	startSession
} from '$lib/commands';
import { missingBaseText } from '$lib/openRequest';
import type { EngineEvent, HistoryRow, StartupFile } from '$lib/types';
import { fileToSendAgain } from '../history/sendAgain';

export type QueueStatus =
	| 'beauftragt'
	| 'extrahiert'
	| 'vorschau'
	| 'gepusht'
	| 'übersprungen'
	| 'fehlgeschlagen';

const finalStates: readonly QueueStatus[] = ['gepusht', 'übersprungen', 'fehlgeschlagen'];

export const isFinal = (status: QueueStatus) => finalStates.includes(status);

export interface QueueItem {
	file: string;
	name: string;
	status: QueueStatus;
	sessionId?: number;
	preview?: EngineEvent;
	slug?: string;
	method?: string;
	chars?: number;
	error?: string;
	/**
	 * A link handed it over: nothing reads it, no engine and no base, until the user asks for its
	 * preview. From then on it goes as any other file.
	 */
	waitsForClick?: boolean;
	/** Its preview is never pushed by the countdown: it waits for the user's decision. */
	asksBeforePush?: boolean;
	/** The base its preview starts with as the choice: a resent record's; empty is the session's own. */
	base?: string;
}

/** What the user sets for the preview being decided; shared with the session view both ways. */
export interface DecisionFields {
	context: string;
	edited: string | null;
	pushType: string;
	entityName: string;
	priority: boolean;
	gbrainProfile: string;
}

/** The base an empty choice on `preview` pushes to, fixed when its session started; empty means the default. */
export const sessionBaseOf = (preview: EngineEvent | undefined) =>
	typeof preview?.gbrain === 'string' ? preview.gbrain : '';

/**
 * The decision fields as a preview starts them: its proposals and nothing of the user's. A preset
 * base that is the session's own is the empty choice, the one the card names as its own.
 */
export function decisionFor(preview: EngineEvent | undefined, context = '', base = ''): DecisionFields {
	return {
		context,
		edited: null,
		pushType: preview?.detected_type || 'note',
		entityName: preview?.entity_name ?? '',
		priority: preview?.detected_priority ?? false,
		gbrainProfile: base === sessionBaseOf(preview) ? '' : base
	};
}

export interface QueueSummary {
	ok: number;
	skipped: number;
	failed: number;
}

export interface AutoPush {
	enabled: boolean;
	seconds: number;
}

/** The auto push as the settings give it: 0 or missing means 60 seconds, never below 5. */
export function autoPushFrom(enabled: unknown, seconds: unknown): AutoPush {
	const given = typeof seconds === 'number' && seconds !== 0 ? seconds : 60;
	return { enabled: enabled === true, seconds: Math.max(5, given) };
}

export function fileName(path: string): string {
	return path.slice(path.lastIndexOf('/') + 1) || path;
}

const errorText = (reason: unknown) => (typeof reason === 'string' ? reason : String(reason));

/**
 * Whether a failed push was refused for its base while the engine still waits: the backend's
 * refusal of the chosen base, or of the session's own one, that settings no longer hold. Any other
 * failure is the session's, which its events follow.
 */
function isBaseRefusal(chosen: string | undefined, preview: EngineEvent | undefined, reason: unknown) {
	const base = chosen ?? sessionBaseOf(preview);
	return base !== '' && errorText(reason) === missingBaseText(base);
}

const ignore = () => {};

export interface QueueHooks {
	/** Files were added: the window shows the session view. */
	onEnqueued: () => void;
	/** A session ended, so the history has new records. */
	onHistoryChanged: () => void;
}

export class PushQueue {
	items = $state<QueueItem[]>([]);
	decision = $state<DecisionFields>(decisionFor(undefined));
	/** Seconds left before the preview is pushed on its own; null while no countdown runs. */
	autoPushIn = $state<number | null>(null);
	/** History ids whose retry is running. */
	readonly retrying = new SvelteSet<number>();
	/** Why the shown preview's push was refused; the preview still waits for a decision. */
	refusal = $state<string | null>(null);

	autoPush: AutoPush = { enabled: true, seconds: 60 };

	#hooks: QueueHooks;
	#retrySessions = new Map<number, number>();
	// Events of sessions whose id has not come back yet: a session can end before its start
	// command answers.
	#waitingCalls = 0;
	#held: EngineEvent[] = [];
	#shownPreview: QueueItem | undefined;
	// The shown preview has had its one decision; the item waits for the engine's answer.
	#decided = false;
	#ticker: ReturnType<typeof setInterval> | undefined;

	constructor(hooks: QueueHooks) {
		this.#hooks = hooks;
	}

	get previewItem(): QueueItem | undefined {
		return this.items.find((item) => item.status === 'vorschau');
	}

	get done(): boolean {
		return this.items.length > 0 && this.items.every((item) => isFinal(item.status));
	}

	get busy(): boolean {
		return this.items.some((item) => !isFinal(item.status));
	}

	/** The first handed-over file that waits for the user's click before anything reads it. */
	get linkItem(): QueueItem | undefined {
		return this.items.find((item) => item.status === 'beauftragt' && item.waitsForClick);
	}

	get queuedPaths(): string[] {
		return this.items.filter((item) => item.status === 'beauftragt').map((item) => item.file);
	}

	get summary(): QueueSummary | null {
		if (!this.done) return null;
		const count = (status: QueueStatus) => this.items.filter((i) => i.status === status).length;
		return { ok: count('gepusht'), skipped: count('übersprungen'), failed: count('fehlgeschlagen') };
	}

	setAutoPush(autoPush: AutoPush): void {
		this.autoPush = autoPush;
		if (!autoPush.enabled) this.#stopCountdown();
	}

	/** Files the user dropped or chose: their previews count down when auto push is on. */
	enqueue(paths: string[]): void {
		this.enqueueFiles(paths.map((path) => ({ path, from_link: false })));
	}

	/** Files handed over from outside; those of a link wait for the user's click. */
	enqueueFiles(files: StartupFile[]): void {
		this.#add(files);
	}

	handleEngineEvent(event: EngineEvent): void {
		// Shared texts and other pushes outside the queue report without a session: they belong
		// to no item, and least of all to one whose start has not answered yet.
		if (typeof event.session !== 'number') return;
		if (!this.#knows(event.session) && this.#waitingCalls > 0) {
			this.#held.push(event);
			return;
		}
		this.#route(event);
	}

	decide(decision: 'push' | 'skip'): void {
		const item = this.previewItem;
		if (item?.sessionId === undefined || this.#decided) return;
		this.#decided = true;
		this.refusal = null;
		this.#stopCountdown();
		if (decision === 'push') {
			const { context, edited } = this.decision;
			this.#push(item.sessionId, context.trim() || undefined, edited ?? undefined);
		} else {
			confirmDecision(item.sessionId, 'skip').catch(ignore);
		}
		this.decision.context = '';
		this.decision.edited = null;
	}

	/** The user asked for the preview of a file a link handed over: it joins the queue. */
	startLinked(file: string): void {
		const item = this.#waitingLink(file);
		if (!item) return;
		item.waitsForClick = false;
		this.#startNext();
	}

	skipLinked(file: string): void {
		const item = this.#waitingLink(file);
		if (item) item.status = 'übersprungen';
	}

	#waitingLink(file: string): QueueItem | undefined {
		return this.items.find((i) => i.file === file && i.status === 'beauftragt' && i.waitsForClick);
	}

	cancelAll(): void {
		const handedOver = this.items.filter((i) => i.asksBeforePush && !isFinal(i.status));
		for (const item of this.items) if (item.status === 'beauftragt') item.status = 'übersprungen';
		cancelSession(null).catch(ignore);
		this.#forgetHandOvers(handedOver);
	}

	cancelQueued(file: string): void {
		const item = this.items.find((i) => i.file === file && i.status === 'beauftragt');
		if (!item) return;
		item.status = 'übersprungen';
		if (item.asksBeforePush) this.#forgetHandOvers([item]);
	}

	// Files an earlier run handed over stay noted until the user decides on them; a cancel is a
	// decision, so no later start offers them again.
	#forgetHandOvers(items: QueueItem[]): void {
		if (items.length > 0) cancelQueuedFiles(items.map((item) => item.file)).catch(ignore);
	}

	/** Sends a failed push again; rejects with the error text to show under the record. */
	async retry(record: HistoryRow): Promise<void> {
		if (this.retrying.has(record.id)) return;
		if (!record.has_retry) {
			this.#enqueueFileOf(record);
			return;
		}
		this.retrying.add(record.id);
		try {
			await this.#tracked(retryPush(record.id), (session) =>
				this.#retrySessions.set(session, record.id)
			);
		} catch (reason) {
			this.retrying.delete(record.id);
			if (reason === 'retry_unavailable') this.#enqueueFileOf(record);
			else throw errorText(reason);
		}
	}

	dispose(): void {
		this.#stopCountdown();
	}

	// Sent again as a new capture, the file still belongs to the record's base: preset as the
	// choice, a base removed since is refused rather than replaced by the default.
	#enqueueFileOf(record: HistoryRow): void {
		const file = fileToSendAgain(record);
		if (file) this.#add([{ path: file, from_link: false, gbrain: record.gbrain ?? '' }]);
	}

	#add(files: StartupFile[]): void {
		if (files.length === 0) return;
		if (this.done) this.items = [];
		let added = false;
		for (const { path: file, from_link, confirm, gbrain } of files) {
			if (this.items.some((item) => item.file === file && !isFinal(item.status))) continue;
			this.items.push({
				file,
				name: fileName(file),
				status: 'beauftragt',
				waitsForClick: from_link === true,
				asksBeforePush: confirm === true,
				base: gbrain ?? ''
			});
			added = true;
		}
		if (!added) return;
		this.#hooks.onEnqueued();
		this.#startNext();
	}

	#knows(session: number): boolean {
		return this.#retrySessions.has(session) || this.items.some((i) => i.sessionId === session);
	}

	/** Runs a start command; once its id is known, the events held back for it are handled. */
	async #tracked(start: Promise<number>, register: (session: number) => void): Promise<void> {
		this.#waitingCalls += 1;
		let session: number | undefined;
		try {
			session = await start;
		} finally {
			this.#waitingCalls -= 1;
			if (session !== undefined) register(session);
			const mine = this.#held.filter((event) => event.session === session);
			this.#held = this.#waitingCalls > 0 ? this.#held.filter((e) => e.session !== session) : [];
			for (const event of mine) this.#route(event);
		}
	}

	#startNext(): void {
		if (this.items.some((item) => item.status === 'extrahiert')) return;
		const item = this.items.find((i) => i.status === 'beauftragt' && !i.waitsForClick);
		if (!item) return;
		item.status = 'extrahiert';
		this.#tracked(startSession([item.file]), (session) => (item.sessionId = session)).catch(
			(reason) => {
				item.status = 'fehlgeschlagen';
				item.error = errorText(reason);
				this.#startNext();
			}
		);
	}

	#route(event: EngineEvent): void {
		const retried = this.#retrySessions.get(event.session);
		if (retried !== undefined) {
			if (event.event !== 'session_done') return;
			this.#retrySessions.delete(event.session);
			this.retrying.delete(retried);
			this.#hooks.onHistoryChanged();
			return;
		}
		const item = this.items.find((i) => i.sessionId === event.session);
		if (!item) return;
		this.#apply(item, event);
		this.#showPreview();
		if (event.event === 'preview_ready') this.#startNext();
		if (event.event === 'session_done') {
			this.#hooks.onHistoryChanged();
			this.#startNext();
		}
	}

	#apply(item: QueueItem, event: EngineEvent): void {
		switch (event.event) {
			case 'preview_ready':
				item.status = 'vorschau';
				item.preview = event;
				item.slug = event.slug;
				item.method = event.method;
				item.chars = event.chars;
				return;
			case 'pushed':
				item.status = 'gepusht';
				item.slug = event.slug ?? item.slug;
				item.chars = event.chars ?? item.chars;
				break;
			case 'skipped':
				item.status = 'übersprungen';
				break;
			case 'failed':
				item.status = 'fehlgeschlagen';
				item.error = event.error;
				break;
			case 'session_done':
				if (!isFinal(item.status)) item.status = event.aborted ? 'übersprungen' : 'fehlgeschlagen';
				break;
			default:
				return;
		}
		item.preview = undefined;
	}

	/**
	 * Sets every decision field for a new preview (or for none), so that nothing decided for one
	 * file reaches the next; `context` is what the user has already written for it, `base` the
	 * choice its file came with.
	 */
	newPreview(preview: EngineEvent | undefined, context = '', base = ''): void {
		this.#decided = false;
		this.refusal = null;
		Object.assign(this.decision, decisionFor(preview, context, base));
	}

	// Another first preview: fresh decision fields and a fresh countdown. A context typed while
	// no undecided preview was on screen (while the engine extracts, or after the decision) is
	// meant for the coming one; one typed for a preview that went away undecided goes with it.
	#showPreview(): void {
		const item = this.previewItem;
		if (item === this.#shownPreview) return;
		this.#stopCountdown();
		const undecidedGone = this.#shownPreview !== undefined && !this.#decided;
		this.newPreview(item?.preview, undecidedGone ? '' : this.decision.context, item?.base);
		this.#shownPreview = item;
		if (item?.preview && this.autoPush.enabled && !item.asksBeforePush && item.sessionId !== undefined) {
			this.#startCountdown(item.sessionId);
		}
	}

	#startCountdown(session: number): void {
		this.autoPushIn = this.autoPush.seconds;
		this.#ticker = setInterval(() => {
			// Context or an edit means the user is at work: the countdown waits.
			if (this.decision.context.trim() !== '' || this.decision.edited !== null) return;
			this.autoPushIn = (this.autoPushIn ?? 1) - 1;
			if (this.autoPushIn > 0) return;
			this.#stopCountdown();
			this.#decided = true;
			this.#push(session, undefined, undefined);
		}, 1000);
	}

	#stopCountdown(): void {
		clearInterval(this.#ticker);
		this.#ticker = undefined;
		this.autoPushIn = null;
	}

	#push(session: number, context: string | undefined, content: string | undefined): void {
		const { pushType, entityName, priority, gbrainProfile } = this.decision;
		const namesEntity = pushType === 'person' || pushType === 'company';
		const chosen = gbrainProfile.trim() || undefined;
		const shown = this.#shownPreview;
		confirmDecision(
			session,
			'push',
			context,
			content,
			pushType,
			namesEntity ? entityName.trim() || undefined : undefined,
			priority,
			chosen
		).catch((reason) => {
			// A push into a base that settings no longer hold, chosen or the session's own, is
			// refused while the engine still waits: the preview stays, says why and takes another
			// decision. Other errors are followed by the engine's own events.
			if (!isBaseRefusal(chosen, shown?.preview, reason)) return;
			if (this.#shownPreview !== shown || shown?.status !== 'vorschau') return;
			this.#decided = false;
			this.refusal = errorText(reason);
		});
	}
}
