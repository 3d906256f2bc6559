import { describe, expect, it } from 'vitest';
import type { AiEndpoint, Settings } from '$lib/types';
import {
	adjustedDimensions,
	dimensionsOffered,
	effectiveEmbeddingModel,
	effectiveEmbeddingProvider,
	newRule,
	offeredEndpoints,
	removeEndpoint,
	type Scope
} from './ai';

const endpoint = (id: string, provider: string, model = ''): AiEndpoint => ({
	id,
	name: id,
	provider,
	base_url: '',
	api_key: '',
	auth_token: '',
	model
});

const endpoints = [
	endpoint('c', 'claude'),
	endpoint('a', 'azure'),
	endpoint('o', 'openai'),
	endpoint('l', 'ollama'),
	endpoint('z', 'zeroentropy'),
	endpoint('v', 'voyage')
];

const scope = (endpoint_id: string, model = '') => ({ endpoint_id, model });

describe('offered endpoints', () => {
	const cases: [Scope, string, string[]][] = [
		['processing', '', ['c', 'a']],
		['processing', 'o', ['c', 'a']],
		['thinking', '', ['a', 'o']],
		['thinking', 'bundled', ['a', 'o']],
		// An endpoint whose provider changed stays visible as the current choice.
		['thinking', 'c', ['a', 'o', 'c']],
		['thinking', 'gone', ['a', 'o']],
		['embeddings', 'local', ['a', 'o', 'l', 'z', 'v']],
		['embeddings', 'c', ['a', 'o', 'l', 'z', 'v', 'c']],
		['reranker', '', ['z']],
		['reranker', 'o', ['z', 'o']]
	];
	it.each(cases)('%s with %j offers %j', (kind, current, ids) => {
		expect(offeredEndpoints(kind, endpoints, current).map((e) => e.id)).toEqual(ids);
	});
});

describe('embeddings', () => {
	const settings = (id: string, model = ''): Settings => ({
		ai_endpoints: [endpoint('o', 'openai'), endpoint('l', 'ollama')],
		scope_embeddings: scope(id, model)
	});

	it.each([
		['', '', '', ''],
		['local', '', 'local', 'bge-m3'],
		['o', '  ', 'openai', 'text-embedding-3-large'],
		['l', ' all-minilm ', 'ollama', 'all-minilm'],
		['gone', '', '', '']
	])('assignment %j with model %j: provider %j, model %j', (id, model, provider, effective) => {
		expect(effectiveEmbeddingProvider(settings(id, model))).toBe(provider);
		expect(effectiveEmbeddingModel(settings(id, model))).toBe(effective);
	});

	it.each([
		['openai', '', []],
		['openai', 'text-embedding-3-large', [1536, 1024, 512]],
		['azure', 'text-embedding-3-small', [1536, 1024, 512]],
		['openai', 'nomic-embed-text', []],
		['zeroentropy', 'zembed-1', [2560, 1280, 640, 320, 160, 80, 40]],
		['voyage', 'voyage-3.5', [256, 512, 1024, 2048]],
		['ollama', 'nomic-embed-text', []],
		['local', 'bge-m3', []]
	])('%s with model %j offers %j', (provider, model, sizes) => {
		expect(dimensionsOffered(provider, model)).toEqual(sizes);
	});

	it.each([
		['zeroentropy', 1024, 2560],
		['zeroentropy', 640, 640],
		['voyage', 512, 512],
		['voyage', 2560, 1024],
		['openai', 1024, 1024],
		['azure', 2560, 1536],
		['openai', null, 1536],
		['local', 1024, 0],
		['', 1536, 0],
		['ollama', 512, 0]
	])('switching to %j with %j gives %j', (provider, current, expected) => {
		expect(adjustedDimensions(provider, current)).toBe(expected);
	});
});

describe('removing an endpoint', () => {
	const settings = (): Settings => ({
		ai_endpoints: [endpoint('a', 'azure'), endpoint('z', 'zeroentropy'), endpoint('c', 'claude')],
		filetype_rules: [
			{ suffixes: '.pdf', profile: 'a' },
			{ suffixes: '.docx', profile: 'c' },
			{ suffixes: '.pptx', profile: 'a' }
		],
		scope_processing: scope('c'),
		scope_thinking: scope(''),
		scope_embeddings: scope('local'),
		scope_reranker: scope('z'),
		scope_transcription: scope('local')
	});

	it('is refused while an assignment uses it, and nothing changes', () => {
		const s = settings();
		const before = structuredClone(s);
		expect(removeEndpoint(s, 1)).toBe(false);
		expect(removeEndpoint(s, 2)).toBe(false);
		expect(s).toEqual(before);
	});

	it('takes the file-type rules that name it along', () => {
		const s = settings();
		expect(removeEndpoint(s, 0)).toBe(true);
		expect(s.ai_endpoints?.map((e) => e.id)).toEqual(['z', 'c']);
		expect(s.filetype_rules).toEqual([{ suffixes: '.docx', profile: 'c' }]);
	});

	it('succeeds once the reranker is off', () => {
		const s = settings();
		s.scope_reranker = scope('');
		expect(removeEndpoint(s, 1)).toBe(true);
		expect(s.ai_endpoints?.map((e) => e.id)).toEqual(['a', 'c']);
	});
});

describe('a new file-type rule', () => {
	it.each([
		[scope('a'), ['o', 'c', 'a'], 'a'],
		[scope(''), ['o', 'c', 'a'], 'c'],
		[scope(''), ['o'], '']
	])('with processing %j and endpoints %j names %j', (processing, ids, expected) => {
		const providers: Record<string, string> = { o: 'openai', c: 'claude', a: 'azure' };
		const s: Settings = {
			scope_processing: processing,
			ai_endpoints: ids.map((id) => endpoint(id, providers[id]))
		};
		expect(newRule(s)).toEqual({ suffixes: '', profile: expected });
	});
});
