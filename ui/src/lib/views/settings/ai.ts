// The rules of the AI endpoints and assignment sections that do not depend on the page: which
// endpoints an assignment offers, the effective embeddings provider and model, the dimensions
// each provider allows, and when an endpoint may be removed.

import type { AiEndpoint, FiletypeRule, ScopeBinding, Settings } from '$lib/types';

export type Scope = 'processing' | 'thinking' | 'embeddings' | 'reranker';

export const scopeKeys = {
	processing: 'scope_processing',
	thinking: 'scope_thinking',
	embeddings: 'scope_embeddings',
	reranker: 'scope_reranker'
} as const;

const allScopeKeys = [...Object.values(scopeKeys), 'scope_transcription'] as const;

export const providers = ['claude', 'azure', 'openai', 'ollama', 'zeroentropy', 'voyage'] as const;

const providerLabelKeys: Record<string, string> = {
	claude: 'endpoints.providerClaude',
	azure: 'endpoints.providerAzure',
	openai: 'endpoints.providerOpenai',
	ollama: 'endpoints.providerOllama',
	zeroentropy: 'endpoints.providerZe',
	voyage: 'endpoints.providerVoyage'
};

/** The provider's label; a provider without one is shown as it is written. */
export function providerLabel(t: (key: string) => string, provider: string): string {
	return Object.prototype.hasOwnProperty.call(providerLabelKeys, provider)
		? t(providerLabelKeys[provider])
		: provider;
}

const offeredProviders: Record<Scope, readonly string[]> = {
	processing: ['claude', 'azure'],
	thinking: ['openai', 'azure'],
	embeddings: ['openai', 'azure', 'ollama', 'zeroentropy', 'voyage'],
	reranker: ['zeroentropy']
};

/** Endpoints that may serve file-type rules and the processing assignment. */
export const processingEndpoints = (endpoints: AiEndpoint[]) =>
	endpoints.filter((e) => offeredProviders.processing.includes(e.provider));

const fixedChoices = ['', 'local', 'bundled'];

/**
 * The endpoints an assignment offers, in list order. An endpoint the assignment names that is
 * not of an offered provider comes last, so the current choice stays visible.
 */
export function offeredEndpoints(scope: Scope, endpoints: AiEndpoint[], current: string): AiEndpoint[] {
	const offered = endpoints.filter((e) => offeredProviders[scope].includes(e.provider));
	if (scope === 'processing' || fixedChoices.includes(current)) return offered;
	if (offered.some((e) => e.id === current)) return offered;
	const named = endpoints.find((e) => e.id === current);
	return named ? [...offered, named] : offered;
}

/** The embeddings assignment's provider: "", "local", or that of the endpoint it names. */
export function effectiveEmbeddingProvider(settings: Settings): string {
	const id = settings.scope_embeddings?.endpoint_id ?? '';
	if (id === '' || id === 'local') return id;
	return settings.ai_endpoints?.find((e) => e.id === id)?.provider ?? '';
}

const defaultEmbeddingModels: Record<string, string> = {
	ollama: 'nomic-embed-text',
	openai: 'text-embedding-3-large',
	azure: 'text-embedding-3-large',
	zeroentropy: 'zembed-1',
	voyage: 'voyage-3.5',
	local: 'bge-m3'
};

export const defaultEmbeddingModel = (provider: string) =>
	Object.prototype.hasOwnProperty.call(defaultEmbeddingModels, provider)
		? defaultEmbeddingModels[provider]
		: '';

/** The trimmed model field, else the provider's default model, else "". */
export function effectiveEmbeddingModel(settings: Settings): string {
	const typed = (settings.scope_embeddings?.model ?? '').trim();
	return typed || defaultEmbeddingModel(effectiveEmbeddingProvider(settings));
}

const dimensionsByProvider: Record<string, number[]> = {
	zeroentropy: [2560, 1280, 640, 320, 160, 80, 40],
	voyage: [256, 512, 1024, 2048],
	openai: [1536, 1024, 512],
	azure: [1536, 1024, 512]
};

/** The vector sizes offered for a provider and model; none for most. */
export function dimensionsOffered(provider: string, model: string): number[] {
	if (!Object.prototype.hasOwnProperty.call(dimensionsByProvider, provider)) return [];
	if ((provider === 'openai' || provider === 'azure') && !model.startsWith('text-embedding-3')) {
		return [];
	}
	return dimensionsByProvider[provider];
}

const defaultDimensions: Record<string, number> = {
	zeroentropy: 2560,
	voyage: 1024,
	openai: 1536,
	azure: 1536
};

/**
 * The dimension setting after the provider changed: kept when the new provider allows it, else
 * the provider's default size; 0 for providers without a choice.
 */
export function adjustedDimensions(provider: string, current: number | null | undefined): number {
	if (!Object.prototype.hasOwnProperty.call(defaultDimensions, provider)) return 0;
	const allowed = dimensionsByProvider[provider];
	if (typeof current === 'number' && allowed.includes(current)) return current;
	return defaultDimensions[provider];
}

/** Whether any of the five assignments names this endpoint. */
export function endpointInUse(settings: Settings, id: string): boolean {
	return allScopeKeys.some((key) => (settings[key] as ScopeBinding | undefined)?.endpoint_id === id);
}

/**
 * Removes the endpoint at `index` and the file-type rules that name it, unless an assignment
 * still uses it. False when the removal was refused.
 */
export function removeEndpoint(settings: Settings, index: number): boolean {
	const endpoints = settings.ai_endpoints ?? [];
	const endpoint = endpoints[index];
	if (!endpoint) return false;
	if (endpointInUse(settings, endpoint.id)) return false;
	endpoints.splice(index, 1);
	settings.filetype_rules = (settings.filetype_rules ?? []).filter(
		(rule) => rule.profile !== endpoint.id
	);
	return true;
}

export function newEndpoint(): AiEndpoint {
	return {
		id: crypto.randomUUID(),
		name: '',
		provider: 'claude',
		base_url: '',
		api_key: '',
		auth_token: '',
		model: ''
	};
}

/** A new rule names the processing endpoint, else the first Claude or Azure endpoint. */
export function newRule(settings: Settings): FiletypeRule {
	const processing = settings.scope_processing?.endpoint_id ?? '';
	const first = processingEndpoints(settings.ai_endpoints ?? [])[0]?.id ?? '';
	return { suffixes: '', profile: processing || first };
}

/** The usual address form of a provider's base URL, as the field's placeholder. */
export function baseUrlPlaceholder(provider: string): string {
	switch (provider) {
		case 'claude':
			return 'https://gateway.example.com/anthropic';
		case 'azure':
			return 'https://my-resource.openai.azure.com/openai/v1';
		case 'openai':
			return 'https://api.openai.com/v1';
		case 'ollama':
			return 'http://127.0.0.1:11434/v1';
		default:
			return '';
	}
}

export const ollamaDownloadUrl = 'https://ollama.com/download';
