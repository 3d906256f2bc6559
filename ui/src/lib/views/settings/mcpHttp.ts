// What the MCP section decides without a page: the state words, the switches that make a token,
// the wait for a restarted server, and how the access log shows a time.

import type { Lang } from '$lib/i18n';
import type { Settings } from '$lib/types';

export interface McpHttpStatus {
	enabled: boolean;
	running: boolean;
	url: string;
	port: number;
	protected: boolean;
	bind_mode: string;
	bind_error: string | null;
}

export type BindMode = 'localhost' | 'all' | 'custom';
export const bindModes: readonly { value: BindMode; labelKey: string }[] = [
	{ value: 'localhost', labelKey: 'settings.mcpHttp.reachLocalhost' },
	{ value: 'all', labelKey: 'settings.mcpHttp.reachAll' },
	{ value: 'custom', labelKey: 'settings.mcpHttp.reachCustom' }
];

/** The state after the checkbox: its text key and the values it takes. */
export function stateText(status: McpHttpStatus | null): { key: string; values?: { url: string } } {
	if (status?.enabled && status.running) return { key: 'settings.mcpHttp.running', values: { url: status.url } };
	if (status?.enabled) return { key: 'settings.mcpHttp.stopped' };
	return { key: 'settings.mcpHttp.off' };
}

const blank = (value: unknown) => typeof value !== 'string' || value.trim() === '';

/** Protection on with a blank token gets a token at once. */
export async function setProtection(
	settings: Settings,
	on: boolean,
	generate: () => Promise<string>
): Promise<void> {
	settings.mcp_http_auth_enabled = on;
	if (on && blank(settings.mcp_http_token)) settings.mcp_http_token = await generate();
}

/** Reaching beyond this device needs protection: switching there turns it on. */
export async function setBindMode(
	settings: Settings,
	mode: string,
	generate: () => Promise<string>
): Promise<void> {
	settings.mcp_http_bind_mode = mode;
	if (mode !== 'localhost' && settings.mcp_http_auth_enabled !== true) {
		await setProtection(settings, true, generate);
	}
}

export const pollTries = 8;
export const pollDelayMs = 700;

/**
 * After a restart: up to eight times wait, ask for the status and show it, until the server runs
 * or says why it does not. A failed question is skipped.
 */
export async function pollStatus(
	ask: () => Promise<McpHttpStatus>,
	show: (status: McpHttpStatus) => void,
	wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms))
): Promise<void> {
	for (let i = 0; i < pollTries; i++) {
		await wait(pollDelayMs);
		let status: McpHttpStatus;
		try {
			status = await ask();
		} catch {
			continue;
		}
		show(status);
		if (status.running || status.bind_error) return;
	}
}

/** "ts" as a local date and time; a value that is no valid date is shown as it is. */
export function activityTime(ts: unknown, lang: Lang): string {
	if (typeof ts !== 'string' && typeof ts !== 'number') return ts == null ? '' : String(ts);
	const date = new Date(ts);
	if (Number.isNaN(date.getTime())) return String(ts);
	return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'medium' }).format(date);
}

/** One access-log entry as the engine wrote it, with the line index as "id". */
export interface McpActivityItem {
	id: number;
	ts?: unknown;
	tool?: unknown;
	method?: unknown;
	token_label?: unknown;
	query?: unknown;
	[member: string]: unknown;
}

export const cell = (value: unknown) => (value == null ? '' : String(value));
