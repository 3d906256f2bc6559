// The only way pages reach the backend. Failures surface as the backend's own
// error text so a page can show it as is.

import type { OpenNote } from './openRequest';
import type {
	EngineEvent,
	FederatedAnswer,
	HistoryEntry,
	HistoryRow,
	LocalBrainStatus,
	MeetingPayload,
	Settings,
	StartupFile,
	TranscribeStatus,
	UpcomingEvent
} from './types';

const NO_BRIDGE =
	'The Parloom backend is not available: this page only works inside the Parloom app.';

function errorText(reason: unknown): string {
	if (typeof reason === 'string') return reason;
	if (reason instanceof Error) return reason.message;
	return String(reason);
}

async function withBridge<R>(use: (bridge: ParloomBridge) => Promise<R>): Promise<R> {
	// typeof guard: prerendering imports this module where there is no window.
	const bridge = typeof window === 'undefined' ? undefined : window.__parloom;
	if (!bridge) throw NO_BRIDGE;
	try {
		return await use(bridge);
	} catch (reason) {
		throw errorText(reason);
	}
}

/**
 * Builds a command's argument object for a wrapper. A parameter the caller left
 * undefined must not reach the backend as a key; null is a value and stays.
 */
export function commandArgs(args: Record<string, unknown>): Record<string, unknown> {
	return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
}

export function invokeCommand<T = unknown>(
	name: string,
	args: Record<string, unknown> = {}
): Promise<T> {
	return withBridge((bridge) => bridge.invoke(name, args) as Promise<T>);
}

export function listenEvent<P = unknown>(
	event: string,
	callback: (payload: P) => void
): Promise<() => void> {
	return withBridge((bridge) => bridge.listen(event, (payload) => callback(payload as P)));
}

function service<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
	return withBridge((bridge) => bridge.service(name, args) as Promise<T>);
}

function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
	return invokeCommand<T>(name, commandArgs(args));
}

// ---- Command wrappers: one per command the pages call, named after it in lower camel case,
// its parameters the command's argument keys in table order.

export const ahaDismiss = () => call<null>('aha_dismiss');
export const ahaQuestions = (profile: string) => call<unknown>('aha_questions', { profile });
export const ahaStatus = () => call<unknown>('aha_status');
/** The image's bytes travel as a plain list of numbers (0 to 255). */
export const analyzeClipboardImage = (bytes: ArrayLike<number>) =>
	call<string>('analyze_clipboard_image', { bytes: Array.from(bytes) });
export const appleNotesFolders = () => call<string[]>('apple_notes_folders');
export const backfillTitles = (profile: string, dryRun: boolean) =>
	call<unknown>('backfill_titles', { profile, dryRun });
export const brainAddLink = (profile: string, from: string, to: string) =>
	call<unknown>('brain_add_link', { profile, from, to });
export const brainAddTag = (profile: string, slug: string, tag: string) =>
	call<unknown>('brain_add_tag', { profile, slug, tag });
export const brainAnomalies = (profile: string) => call<unknown>('brain_anomalies', { profile });
export const brainContradictions = (profile: string) =>
	call<unknown>('brain_contradictions', { profile });
export const brainDeletePage = (profile: string, slug: string) =>
	call<string>('brain_delete_page', { profile, slug });
export const brainDossier = (profile: string, name: string) =>
	call<string>('brain_dossier', { profile, name });
export const brainExperts = (profile: string, topic: string) =>
	call<unknown>('brain_experts', { profile, topic });
export const brainFacts = (profile: string, slug: string) =>
	call<unknown>('brain_facts', { profile, slug });
export const brainForgetFact = (profile: string, id: number) =>
	call<unknown>('brain_forget_fact', { profile, id });
export const brainGetPage = (profile: string, slug: string) =>
	call<string>('brain_get_page', { profile, slug });
export const brainListPages = (profile: string, query: string) =>
	call<unknown>('brain_list_pages', { profile, query });
export const brainListPagesAll = (query: string) =>
	call<FederatedAnswer[]>('brain_list_pages_all', { query });
export const brainMergePages = (profile: string, source: string, target: string) =>
	call<unknown>('brain_merge_pages', { profile, source, target });
export const brainOnThisDay = (profile: string) => call<unknown>('brain_on_this_day', { profile });
export const brainQualityQuestions = (profile: string, count: number) =>
	call<unknown>('brain_quality_questions', { profile, count });
export const brainQualitySave = (profile: string, items: unknown) =>
	call<unknown>('brain_quality_save', { profile, items });
export const brainRelations = (profile: string, slug: string) =>
	call<unknown>('brain_relations', { profile, slug });
export const brainRemoveLink = (profile: string, from: string, to: string) =>
	call<unknown>('brain_remove_link', { profile, from, to });
export const brainRemoveTag = (profile: string, slug: string, tag: string) =>
	call<unknown>('brain_remove_tag', { profile, slug, tag });
export const brainRestorePage = (profile: string, slug: string) =>
	call<unknown>('brain_restore_page', { profile, slug });
export const brainRevertVersion = (profile: string, slug: string, versionId: number) =>
	call<unknown>('brain_revert_version', { profile, slug, versionId });
export const brainSchema = (profile: string) => call<unknown>('brain_schema', { profile });
export const brainStats = (profile: string) => call<unknown>('brain_stats', { profile });
export const brainThink = (profile: string, question: string) =>
	call<string>('brain_think', { profile, question });
export const brainThinkAll = (question: string) =>
	call<FederatedAnswer[]>('brain_think_all', { question });
export const brainThinkCancel = () => call<null>('brain_think_cancel');
export const brainTrajectory = (profile: string, slug: string) =>
	call<unknown>('brain_trajectory', { profile, slug });
export const brainTrash = (profile: string) => call<unknown>('brain_trash', { profile });
export const brainUpdatePage = (profile: string, payload: unknown) =>
	call<unknown>('brain_update_page', { profile, payload });
export const brainVersions = (profile: string, slug: string) =>
	call<unknown>('brain_versions', { profile, slug });
/** Every cancel from the pages ends all engine sessions: the id is never sent. */
export const cancelSession = (_session?: number | null) =>
	call<null>('cancel_session', { session: null });
/**
 * Files the user cancelled in the push queue: what an earlier run handed over of them is
 * forgotten, so no later start offers them again. Ends no session.
 */
export const cancelQueuedFiles = (files: string[]) => call<null>('cancel_session', { files });
export const captureScreenshotCmd = () => call<null>('capture_screenshot_cmd');
export const checkEnvironment = () => call<unknown>('check_environment');
export const confirmDecision = (
	session: number,
	decision: string,
	context?: string | null,
	content?: string | null,
	pushType?: string | null,
	entityName?: string | null,
	priority?: boolean | null,
	gbrainProfile?: string | null
) =>
	call<null>('confirm_decision', {
		session,
		decision,
		context,
		content,
		pushType,
		entityName,
		priority,
		gbrainProfile
	});
export const contextTakeTopic = () => call<string>('context_take_topic');
export const createExampleDocument = () => call<string>('create_example_document');
export const currentCalendarEvent = () => call<unknown>('current_calendar_event');
export const dataCancel = () => call<null>('data_cancel');
export const dataExport = (target: string) => call<null>('data_export', { target });
export const dataImport = (directory: string) => call<null>('data_import', { directory });
export const deleteHistoryEntry = (id: number) => call<null>('delete_history_entry', { id });
export const digestStatus = () => call<unknown>('digest_status');
export const dreamStatus = () => call<unknown>('dream_status');
export const embeddingPlan = () => call<unknown>('embedding_plan');
export const exportAnswerMarkdown = (content: string) =>
	call<string>('export_answer_markdown', { content });
export const exportDesktopExtension = () => call<string>('export_desktop_extension');
export const exportDiagnostics = (target: string) => call<string>('export_diagnostics', { target });
export const exportDigestMarkdown = () => call<string>('export_digest_markdown');
export const exportDraftDocx = (label: string, html: string) =>
	call<string>('export_draft_docx', { label, html });
export const exportDraftMarkdown = (label: string, content: string) =>
	call<string>('export_draft_markdown', { label, content });
export const exportSkill = () => call<string>('export_skill');
/** `profile`: the meeting's knowledge base; "" for the default one. */
export const finalizeMeeting = (payload: MeetingPayload, profile: string) =>
	call<string>('finalize_meeting', { payload, profile });
export const followupDone = (id: string) => call<null>('followup_done', { id });
export const followupsList = () => call<unknown>('followups_list');
export const generateMcpHttpToken = () => call<string>('generate_mcp_http_token');
export const getHistory = () => call<HistoryRow[]>('get_history');
export const getHistoryEntry = (id: number) =>
	call<HistoryEntry | null>('get_history_entry', { id });
export const getMcpActivity = () => call<unknown[]>('get_mcp_activity');
export const getSettings = () => call<Settings>('get_settings');
export const icloudInboxStatus = () => call<unknown>('icloud_inbox_status');
export const importAppleNotes = (folder?: string | null) =>
	call<number>('import_apple_notes', { folder });
export const installCodexMcp = () => call<string>('install_codex_mcp');
export const installDesktopMcp = () => call<string>('install_desktop_mcp');
export const installLocalBrain = () => call<string>('install_local_brain');
export const installLocalSearch = (withReranker: boolean) =>
	call<null>('install_local_search', { withReranker });
export const installPrintService = () => call<null>('install_print_service');
export const installQuickAction = () => call<null>('install_quick_action');
export const installSkill = (target: string) => call<string>('install_skill', { target });
export const installTextService = () => call<null>('install_text_service');
export const installTranscription = () => call<null>('install_transcription');
export const localBrainDoctor = () => call<unknown>('local_brain_doctor');
export const localBrainStatus = () => call<LocalBrainStatus>('local_brain_status');
export const mcpEndpoints = () => call<unknown>('mcp_endpoints');
export const mcpHttpStatus = () => call<unknown>('mcp_http_status');
export const mcpStatus = () => call<unknown>('mcp_status');
export const meetingCompanionStatus = () => call<unknown>('meeting_companion_status');
export const ollamaPullModel = (model: string) => call<string>('ollama_pull_model', { model });
export const ollamaStatus = (model: string) => call<unknown>('ollama_status', { model });
export const openMeetingWindow = () => call<null>('open_meeting_window');
export const openQuicknoteWindow = (initialType?: string | null) =>
	call<null>('open_quicknote_window', { initialType });
export const openShortcutsApp = () => call<null>('open_shortcuts_app');
export const printServiceStatus = () => call<unknown>('print_service_status');
export const privacyStatus = () => call<unknown>('privacy_status');
export const pushMeetingAttachment = (path: string, profile: string) =>
	call<unknown>('push_meeting_attachment', { path, profile });
/** `profile` picks the target knowledge base; without it the note goes into the default one. */
export const quickNote = (text: string, noteType: string = 'note', profile?: string) =>
	call<string>('quick_note', { text, noteType, profile });
export const quicknoteTakeType = () => call<string>('quicknote_take_type');
export const quitApp = () => call<null>('quit_app');
export const reportDeliveryStatus = () => call<unknown>('report_delivery_status');
export const restartMcpHttp = () => call<unknown>('restart_mcp_http');
export const retryPush = (id: number) => call<number>('retry_push', { id });
export const runDigestNow = () => call<string>('run_digest_now');
export const runDream = (dryRun: boolean) => call<string>('run_dream', { dryRun });
export const runReportNow = (
	profile: string,
	id: string,
	label: string,
	question: string,
	webhookUrl: string,
	kind: string,
	frequency: string
) =>
	call<unknown>('run_report_now', { profile, id, label, question, webhookUrl, kind, frequency });
export const saveSettings = (settings: Settings) => call<null>('save_settings', { settings });
export const setEmbeddingModel = () => call<string>('set_embedding_model');
export const setReranker = () => call<string>('set_reranker');
export const setSynthesisModel = () => call<string>('set_synthesis_model');
export const setupIphoneWatchFolder = () => call<string>('setup_iphone_watch_folder');
export const shareShortcutCommand = () => call<string>('share_shortcut_command');
export const showMainWindow = () => call<null>('show_main_window');
export const skillStatus = () => call<unknown>('skill_status');
/** `profile` picks the target knowledge base; without it the default one takes the files. */
export const startAutoSession = (files: string[], profile?: string) =>
	call<number>('start_auto_session', { files, profile });
export const startMeetingForEvent = (title: string, participants: string[]) =>
	call<null>('start_meeting_for_event', { title, participants });
export const startSession = (files: string[]) => call<number>('start_session', { files });
export const startTranscription = () => call<null>('start_transcription');
export const stopTranscription = () => call<null>('stop_transcription');
export const takeStartupFiles = () => call<StartupFile[]>('take_startup_files');
export const testAi = (settings: Settings, profile: string) =>
	call<string>('test_ai', { settings, profile });
export const testConnection = (settings: Settings, profile: string) =>
	call<string>('test_connection', { settings, profile });
export const textServiceStatus = () => call<unknown>('text_service_status');
export const transcribeChunk = (wavB64: string, language: string) =>
	call<string>('transcribe_chunk', { wavB64, language });
export const transcribeStatus = () => call<TranscribeStatus>('transcribe_status');
export const uninstallPerform = (includeBrainData: boolean) =>
	call<unknown>('uninstall_perform', { includeBrainData });
export const uninstallPlan = () => call<unknown>('uninstall_plan');
export const upcomingCalendarEvents = () => call<UpcomingEvent[]>('upcoming_calendar_events');
export const updateLocalBrain = () => call<string>('update_local_brain');

// ---- Backend events.

export type ProgressPayload = { phase: string; pct: number; note: string };

export const listenEngineEvent = (callback: (event: EngineEvent) => void) =>
	listenEvent<EngineEvent>('engine-event', callback);
export const listenFilesReceived = (callback: () => void) =>
	listenEvent('files-received', () => callback());
export const listenDeepLinkAsk = (callback: (question: string) => void) =>
	listenEvent<{ question: string }>('deep-link-ask', (payload) => callback(payload.question));
export const listenInstallLocalBrainProgress = (callback: (progress: ProgressPayload) => void) =>
	listenEvent('install-local-brain-progress', callback);
export const listenLocalSearchProgress = (callback: (progress: ProgressPayload) => void) =>
	listenEvent('local-search-progress', callback);
export const listenTranscribeProgress = (callback: (progress: ProgressPayload) => void) =>
	listenEvent('transcribe-progress', callback);
export const listenMeetingPrefill = (
	callback: (prefill: { title: string; participants: string[] }) => void
) => listenEvent('meeting-prefill', callback);
export const listenDataEvent = (callback: (event: Record<string, unknown>) => void) =>
	listenEvent('data-event', callback);
/** The chip's "open-note" payload names the note's profile, left out when unknown (the default). */
export const listenOpenNote = (callback: OpenNote) =>
	listenEvent<{ ref: string; profile?: string }>('open-note', (payload) =>
		callback({ base: payload.profile ?? '', slug: payload.ref })
	);

/** Files dragged onto this page's own window: enter and over both count as over. */
export function listenFileDrop(handlers: {
	over: () => void;
	drop: (paths: string[]) => void;
	leave: () => void;
}): Promise<() => void> {
	return withBridge((bridge) =>
		bridge.onFileDrop(({ type, paths }) => {
			if (type === 'enter' || type === 'over') handlers.over();
			else if (type === 'drop') handlers.drop(paths);
			else handlers.leave();
		})
	);
}

// ---- Dialogs and the opener. A cancelled dialog is an empty answer, never an error.

export async function pickFiles(): Promise<string[]> {
	const chosen = await service('dialog.openFiles');
	if (Array.isArray(chosen)) return chosen as string[];
	return typeof chosen === 'string' ? [chosen] : [];
}

export async function pickFolder(): Promise<string | null> {
	const chosen = await service('dialog.openFolder');
	return typeof chosen === 'string' ? chosen : null;
}

export async function pickSavePath(defaultName: string): Promise<string | null> {
	const chosen = await service('dialog.save', { defaultName });
	return typeof chosen === 'string' ? chosen : null;
}

export async function revealPath(path: string | string[]): Promise<void> {
	await service('opener.reveal', { paths: typeof path === 'string' ? [path] : path });
}

/** Opens an https address in the default browser; the shell refuses every other address. */
export async function openUrl(address: string): Promise<void> {
	await service('opener.openUrl', { url: address });
}

// ---- This page's window, and the one event a page sends to another window.

export async function closeWindow(): Promise<void> {
	await service('window.close');
}

export async function hideWindow(): Promise<void> {
	await service('window.hide');
}

export async function emitTo(label: string, event: string, payload: unknown): Promise<void> {
	await service('window.emitTo', { label, event, payload });
}

// ---- Self-update, for the settings page's update section.

export interface AppUpdate {
	version: string;
	[member: string]: unknown;
}

type DownloadEvent =
	| { event: 'Started'; data: { contentLength?: number | null } }
	| { event: 'Progress'; data: { chunkLength: number } }
	| { event: 'Finished' };

const ignoreFailure = (pending: Promise<unknown>) => pending.catch(() => undefined);

export function readAppVersion(): Promise<string> {
	return withBridge((bridge) => bridge.appVersion()).catch(() => '');
}

export async function checkForUpdate(): Promise<AppUpdate | null> {
	await ignoreFailure(invokeCommand('ensure_updater_temp_dir'));
	const update = await service<AppUpdate | null>('updater.check');
	return update ?? null;
}

/** Turns the download's events into whole percentages; an unknown size reports only the end. */
function downloadProgress(onPercent: (percent: number) => void) {
	let total = 0;
	let downloaded = 0;
	return (progress: DownloadEvent) => {
		if (progress.event === 'Started') {
			total = progress.data.contentLength ?? 0;
			downloaded = 0;
		} else if (progress.event === 'Progress') {
			downloaded += progress.data.chunkLength;
			if (total > 0) onPercent(Math.min(100, Math.round((downloaded / total) * 100)));
		} else if (progress.event === 'Finished') {
			onPercent(100);
		}
	};
}

export async function installUpdate(
	update: AppUpdate,
	onPercent: (percent: number) => void
): Promise<void> {
	await ignoreFailure(invokeCommand('ensure_updater_temp_dir'));
	await ignoreFailure(
		invokeCommand('arm_update_verification', { expectedVersion: update.version })
	);
	const unlisten = await listenEvent('parloom://update-progress', downloadProgress(onPercent));
	try {
		await service('updater.downloadAndInstall', { version: update.version });
	} finally {
		unlisten();
	}
	await service('process.relaunch');
}

export function consumeUpdateVerification(): Promise<unknown> {
	return invokeCommand('consume_update_verification').catch(() => null);
}
