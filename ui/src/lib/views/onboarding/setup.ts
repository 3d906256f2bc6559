// The rules of the set-up views that do not depend on a page: which endpoint a choice uses, the
// knowledge-base profile a set-up leaves as the default, where the wizard's choices start, and
// when the main page offers the brain set-up or local search.

import type { AiEndpoint, GbrainProfile, LocalBrainStatus, Settings } from '$lib/types';
import { defaultProfileOf, newProfile, isLocalUrl } from '../settings/profiles';

/** Where the local reranker server that Parloom starts answers. */
export const localRerankerUrl = 'http://127.0.0.1:8767/v1';

export const openRouterApi = 'https://openrouter.ai/api/v1';
export const openRouterKeys = 'https://openrouter.ai/settings/keys';
export const llmGatewayApi = 'https://api.llmgateway.io/v1';
export const llmGatewayHome = 'https://llmgateway.io';
export const anthropicKeys = 'https://console.anthropic.com/settings/keys';
export const freeDefaultModel = 'openrouter/free';

export type EndpointWish = Pick<AiEndpoint, 'provider' | 'name' | 'base_url' | 'api_key'> & {
	model?: string;
};

/**
 * The id of the endpoint that serves `wish`: the first one with the same provider, base URL and
 * key, else a new one appended to the list. Two endpoints without URL and key are never taken
 * for the same one.
 */
export function useEndpoint(settings: Settings, wish: EndpointWish): string {
	const endpoints = (settings.ai_endpoints ??= []);
	if (wish.base_url !== '' || wish.api_key !== '') {
		const same = endpoints.find(
			(e) =>
				e.provider === wish.provider && e.base_url === wish.base_url && e.api_key === wish.api_key
		);
		if (same) return same.id;
	}
	const endpoint: AiEndpoint = {
		id: crypto.randomUUID(),
		name: wish.name,
		provider: wish.provider,
		base_url: wish.base_url,
		api_key: wish.api_key,
		auth_token: '',
		model: wish.model ?? ''
	};
	endpoints.push(endpoint);
	return endpoint.id;
}

export const localProfileName = 'Lokales Brain';
export const remoteProfileName = 'Remote-Gbrain';

/**
 * Makes the local GBrain the default knowledge base: the first "stdio:" profile, its URL set to
 * `stdioUrl` unless `keepUrl`, else a new local profile. The profile it chose.
 */
export function adoptLocalProfile(
	settings: Settings,
	stdioUrl: string,
	{ keepUrl = false }: { keepUrl?: boolean } = {}
): GbrainProfile {
	const profiles = (settings.gbrain_profiles ??= []);
	let profile = profiles.find((p) => isLocalUrl(p.url));
	if (profile) {
		if (!keepUrl) profile.url = stdioUrl;
	} else {
		profile = newProfile({ name: localProfileName, url: stdioUrl });
		profiles.push(profile);
	}
	settings.default_gbrain = profile.id;
	return profile;
}

/**
 * Makes the first profile that is not local (one without a URL too), or a new one, the default
 * with this URL and token.
 */
export function adoptRemoteProfile(settings: Settings, url: string, token: string): GbrainProfile {
	const profiles = (settings.gbrain_profiles ??= []);
	let profile = profiles.find((p) => !isLocalUrl(p.url));
	if (!profile) {
		profile = newProfile({ name: remoteProfileName });
		profiles.push(profile);
	}
	profile.url = url.trim();
	profile.token = token.trim();
	settings.default_gbrain = profile.id;
	return profile;
}

const isRemoteUrl = (url: string | undefined) => {
	const trimmed = (url ?? '').trim();
	return trimmed !== '' && !trimmed.startsWith('stdio:');
};

/** Local search on (both assignments "local") or off (both empty). */
export function setLocalSearch(settings: Settings, on: boolean): void {
	const binding = () => ({ endpoint_id: on ? 'local' : '', model: '' });
	settings.scope_embeddings = binding();
	settings.scope_reranker = binding();
}

export type BrainChoice =
	| { kind: 'local' }
	| { kind: 'remote'; url: string; token: string };

/** A remote profile the user entered before opens the wizard on it. */
export function initialBrainChoice(settings: Settings): BrainChoice {
	const remote = (settings.gbrain_profiles ?? []).find((p) => isRemoteUrl(p.url));
	return remote
		? { kind: 'remote', url: remote.url.trim(), token: remote.token ?? '' }
		: { kind: 'local' };
}

export type AiKind = 'anthropic' | 'free' | 'bundled' | 'nokey' | 'azure';

export interface AiChoice {
	kind: AiKind;
	anthropicKey: string;
	freeKey: string;
	freeBaseUrl: string;
	freeModel: string;
}

/** Where the AI step starts, from what the settings already name. */
export function initialAiChoice(settings: Settings): AiChoice {
	const choice: AiChoice = { kind: 'anthropic', anthropicKey: '', freeKey: '', freeBaseUrl: '', freeModel: '' };
	const endpoints = settings.ai_endpoints ?? [];
	const thinking = settings.scope_thinking?.endpoint_id ?? '';
	if (thinking === 'bundled') return { ...choice, kind: 'bundled' };
	const thinkingEndpoint = thinking ? endpoints.find((e) => e.id === thinking) : undefined;
	if (thinkingEndpoint) {
		return {
			...choice,
			kind: 'free',
			freeKey: thinkingEndpoint.api_key,
			freeBaseUrl: thinkingEndpoint.base_url,
			freeModel: settings.scope_thinking?.model ?? ''
		};
	}
	const processingId = settings.scope_processing?.endpoint_id ?? '';
	const processing = processingId ? endpoints.find((e) => e.id === processingId) : undefined;
	if (processing?.provider === 'azure') return { ...choice, kind: 'azure' };
	if (processing?.provider === 'claude' && processing.api_key) {
		return { ...choice, anthropicKey: processing.api_key };
	}
	return choice;
}

/** The free gateway as the thinking endpoint: OpenRouter's API and free model unless given. */
export function useFreeThinking(settings: Settings, key: string, baseUrl: string, model: string, name: string) {
	const id = useEndpoint(settings, {
		provider: 'openai',
		name,
		base_url: baseUrl.trim() || openRouterApi,
		api_key: key.trim()
	});
	settings.scope_thinking = { endpoint_id: id, model: model.trim() || freeDefaultModel };
}

/** Anthropic's key as the processing endpoint. */
export function useAnthropic(settings: Settings, key: string): string {
	const id = useEndpoint(settings, { provider: 'claude', name: 'Claude', base_url: '', api_key: key.trim() });
	settings.scope_processing = { endpoint_id: id, model: '' };
	return id;
}

// ---- What the main page shows over the overview.

/** A default knowledge base that is remote never needs a local GBrain. */
export const defaultIsLocal = (settings: Settings) =>
	!isRemoteUrl(defaultProfileOf(settings.gbrain_profiles ?? [], settings.default_gbrain)?.url);

/** The local GBrain is there and set up; a failed status (null) counts as missing. */
export const brainReady = (status: LocalBrainStatus | null) =>
	status?.gbrain === true && status.initialized === true;

/** Whether the local search offer may be asked about at all, before the status is read. */
export function mayOfferLocalSearch(settings: Settings): boolean {
	if (settings.local_search_offer_dismissed === true) return false;
	if (settings.embedding_provider === 'local') return false;
	return (settings.gbrain_profiles ?? []).some((p) => isLocalUrl(p.url));
}

// ---- Progress of the installs.

export type { ProgressPayload as Progress } from '$lib/commands';

/** The phase of a GBrain install in the page's language; "" for a phase without a text. */
export function brainPhaseText(t: (key: string) => string, phase: string): string {
	const key = `onboarding.brainInstall.${phase}`;
	const text = t(key);
	return text === key ? '' : text;
}

/**
 * Which sheet the main page lays over the overview after it read the settings: the brain set-up
 * when the default knowledge base is local and no local GBrain is ready, else the local search
 * offer when a local GBrain is ready and the user has not declined it. `readStatus` answers null
 * when the status cannot be had; it is asked at most once.
 */
export async function sheetAfterLoad(
	settings: Settings,
	readStatus: () => Promise<LocalBrainStatus | null>
): Promise<'brainSetup' | 'localSearch' | null> {
	let status: LocalBrainStatus | null | undefined;
	if (defaultIsLocal(settings)) {
		status = await readStatus();
		if (!brainReady(status)) return 'brainSetup';
	}
	if (!mayOfferLocalSearch(settings)) return null;
	status ??= await readStatus();
	return brainReady(status) ? 'localSearch' : null;
}
