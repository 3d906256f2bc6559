// The states the Integrations section reads and the row state each one gives.

export interface QuickActionStatus {
	installed: boolean;
	current: boolean;
}

export interface SkillStatus {
	claude_installed: boolean;
	claude_current: boolean;
	codex_installed: boolean;
	codex_current: boolean;
	codex_available: boolean;
	claude_path: string;
}

export interface McpStatus {
	desktop_available: boolean;
	desktop_configured: boolean;
	codex_available: boolean;
	codex_configured: boolean;
}

/** Only the quick-action flags of the environment check are read here. */
export interface EnvironmentFlags {
	quick_action_installed: boolean;
	quick_action_current: boolean;
}

export type RowState = 'ok' | 'outdated' | 'missing' | 'unavailable';

export type BusyKey = 'qa' | 'txt' | 'prt' | 'cc' | 'cd' | 'mcpb' | 'cx' | 'exp';

export function installState(installed: boolean | undefined, current: boolean | undefined): RowState {
	if (!installed) return 'missing';
	return current ? 'ok' : 'outdated';
}

export function mcpState(status: McpStatus | null, client: 'desktop' | 'codex'): RowState {
	if (!status) return 'missing';
	if (!status[`${client}_available`]) return 'unavailable';
	return status[`${client}_configured`] ? 'ok' : 'missing';
}

export const stateKeys: Record<RowState, string> = {
	ok: 'integrations.statusOk',
	outdated: 'integrations.statusOutdated',
	missing: 'integrations.statusMissing',
	unavailable: 'integrations.statusUnavailable'
};

/** How long the copy confirmation of the share command stays. */
export const copiedMs = 1800;
