// Records the pages read from the backend. Only the members the pages use are named; each
// record's owner describes the rest, which travels along unchanged.

export interface GbrainProfile {
	id: string;
	name: string;
	url: string;
	[member: string]: unknown;
}

export interface Settings {
	language?: string;
	auto_push_enabled?: boolean;
	auto_push_seconds?: number;
	gbrain_profiles?: GbrainProfile[];
	default_gbrain?: string;
	context_chip_enabled?: boolean;
	context_chip_shortcut?: string;
	dream_cycle_enabled?: boolean;
	[member: string]: unknown;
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
