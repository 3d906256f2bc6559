// Records the pages read from the backend. Only the members the pages use are named; each
// record's owner describes the rest, which travels along unchanged.

export interface GbrainProfile {
	id: string;
	name: string;
	url: string;
	token?: string;
	auth_mode?: string;
	oauth_client_id?: string;
	oauth_client_secret_ref?: string;
	oauth_token_endpoint?: string;
	allow_self_signed?: boolean;
	[member: string]: unknown;
}

/** One AI service of the settings, with its address and credentials. */
export interface AiEndpoint {
	id: string;
	name: string;
	provider: string;
	base_url: string;
	api_key: string;
	auth_token: string;
	model: string;
}

/** Which endpoint ("local", "bundled", an endpoint id or empty) and model serve one use of AI. */
export interface ScopeBinding {
	endpoint_id: string;
	model: string;
}

export interface FiletypeRule {
	suffixes: string;
	profile: string;
}

export interface QuestionTemplate {
	label: string;
	question: string;
}

export interface DraftTemplate {
	id: string;
	label: string;
	body: string;
}

/** A folder the inbox watcher takes files from. */
export interface WatchFolder {
	path: string;
	auto_push: boolean;
	gbrain_profile: string;
}

/** Whether a capture source can be used here, and why not. */
export interface CaptureSourceStatus {
	key: string;
	available: boolean;
	reasonDe?: string;
	reasonEn?: string;
	path?: string;
}

/** A result line of a test or an action on the settings page. */
export interface ResultLine {
	ok: boolean;
	text: string;
}

/** A number field the user emptied is null: the backend refuses it rather than store a default. */
export type NumberSetting = number | null;

export interface Settings {
	language?: string;
	auto_push_enabled?: boolean;
	auto_push_seconds?: NumberSetting;
	gbrain_profiles?: GbrainProfile[];
	default_gbrain?: string;
	watch_folders?: WatchFolder[];
	context_chip_enabled?: boolean;
	context_chip_shortcut?: string;
	dream_cycle_enabled?: boolean;
	claude_timeout?: NumberSetting;
	filetype_rules?: FiletypeRule[];
	question_templates?: QuestionTemplate[];
	draft_templates?: DraftTemplate[];
	mcp_context_tool_enabled?: boolean;
	facts_extraction_enabled?: boolean;
	ai_endpoints?: AiEndpoint[];
	scope_processing?: ScopeBinding;
	scope_thinking?: ScopeBinding;
	scope_embeddings?: ScopeBinding;
	scope_reranker?: ScopeBinding;
	scope_transcription?: ScopeBinding;
	synthesis_model?: string;
	embedding_model?: string;
	embedding_dimensions?: NumberSetting;
	embedding_deployment?: string;
	reranker_url?: string;
	mcp_http_enabled?: boolean;
	mcp_http_port?: number | null;
	mcp_http_auth_enabled?: boolean;
	mcp_http_token?: string;
	mcp_http_token_label?: string;
	mcp_http_bind_mode?: string;
	mcp_http_bind_address?: string;
	onboarding_done?: boolean;
	local_search_offer_dismissed?: boolean;
	embedding_provider?: string;
	digest_enabled?: boolean;
	digest_frequency?: string;
	digest_include_contradictions?: boolean;
	digest_include_followups?: boolean;
	digest_webhook_url?: string;
	anomalies_enabled?: boolean;
	scheduled_reports?: ScheduledReport[];
	context_agent_enabled?: boolean;
	context_agent_interval?: number;
	context_agent_blacklist?: string[];
	[member: string]: unknown;
}

/** What `local_brain_status` reports about the local GBrain. */
export interface LocalBrainStatus {
	bun?: boolean;
	gbrain?: boolean;
	initialized?: boolean;
	version?: string | null;
	runtime?: string;
	stdio_url?: string;
	[member: string]: unknown;
}

/** What `transcribe_status` reports about the local transcription and answering server. */
export interface TranscribeStatus {
	binary: boolean;
	model: boolean;
	running: boolean;
}

/** What `ollama_status` reports for one model. */
export interface OllamaStatus {
	installed: boolean;
	model_present: boolean;
}

/** What applying the stored embedding settings to the local GBrain would do. */
export interface EmbeddingPlan {
	current_model?: string;
	current_dims?: number;
	new_model?: string;
	new_dims?: number;
	mode: string;
	destructive: boolean;
}

/** The finished record of a meeting, as the meeting page builds it. */
export type MeetingPayload = Record<string, unknown>;

/** One knowledge base's result of a question or page list put to all of them. */
export interface FederatedAnswer {
	profile: string;
	name: string;
	ok: boolean;
	answer: string;
	error: string;
}

/** One event of a capture session, with the session id the backend added. */
export interface EngineEvent {
	event: string;
	session: number;
	file?: string;
	name?: string;
	chars?: number;
	slug?: string;
	method?: string;
	content?: string;
	error?: string;
	aborted?: boolean;
	detected_type?: string;
	entity_name?: string;
	detected_priority?: boolean;
	source_spans?: Record<string, SourceSpan | undefined>;
	[member: string]: unknown;
}

export interface SourceSpan {
	start: number;
	end: number;
	confidence: string;
}

/**
 * A file handed over from outside; one that a link handed over waits for the user's click, one
 * an earlier run's auto-push left unfinished (`confirm`) waits for the decision on its preview.
 * `gbrain`: the base it was meant for, when one was.
 */
export interface StartupFile {
	path: string;
	from_link: boolean;
	confirm?: boolean;
	gbrain?: string;
}

/** A push-history record in list form: without content and retry data. */
export interface HistoryRow {
	id: number;
	status: string;
	ts: number;
	file?: string | null;
	name?: string | null;
	slug?: string | null;
	method?: string | null;
	chars?: number | null;
	error?: string | null;
	aborted?: unknown;
	gbrain?: string;
	has_content?: boolean;
	has_retry?: boolean;
	deleted?: boolean;
}

/** A push-history record in entry form: the whole record. */
export interface HistoryEntry extends HistoryRow {
	content?: string | null;
	retry?: unknown;
}

/** A report the background schedule runs; `kind` "knowledge" is the knowledge report. */
export interface ScheduledReport {
	id: string;
	label: string;
	question: string;
	frequency: string;
	weekday: number;
	hour: number;
	enabled: boolean;
	webhook_url: string;
	kind: string;
	[member: string]: unknown;
}

/** A calendar appointment ahead, as `upcoming_calendar_events` gives it. */
export interface UpcomingEvent {
	title: string;
	/** The calendar's own date and time text, shown as it comes. */
	when: string;
	participants: string[];
}

/** A follow-up the engine found in a note, as `followups_list` gives it. */
export interface Followup {
	id: string;
	slug: string;
	title: string;
	text: string;
	/** YYYY-MM-DD, or empty. */
	due: string;
	created: string;
	status: string;
	notified: boolean;
}

/** The latest webhook delivery of one report. */
export interface DeliveryStatus {
	when: number;
	ok: boolean;
	detail: string;
}

/** What `run_report_now` answers. */
export interface RunReportResult {
	path: string;
	webhook_ok: boolean | null;
	webhook_detail: string;
}
