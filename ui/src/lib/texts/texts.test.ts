import { describe, expect, it } from 'vitest';
import { textKeys } from './keys';

describe('text keys', () => {
	it('holds 906 keys, each once', () => {
		expect(textKeys).toHaveLength(906);
		expect(new Set(textKeys).size).toBe(textKeys.length);
	});

	it('are dot-joined lowerCamelCase segments, a data value after "_" in the last one', () => {
		const malformed = textKeys.filter(
			(key) => !/^[a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)*(_[a-z][A-Za-z0-9]*)?$/.test(key)
		);
		expect(malformed).toEqual([]);
	});

	it.each([
		['settings', 211],
		['brain', 75],
		['dashboard', 51],
		['confirm', 48],
		['integrations', 42],
		['meeting', 41],
		['chat', 32],
		['history', 31],
		['reports', 26],
		['scopes', 25],
		['onboarding', 24],
		['draft', 23],
		['uninstall', 23],
		['endpoints', 20],
		['quality', 19],
		['digestNotify', 16],
		['shortcuts', 16],
		['contextChip', 13],
		['dedup', 13],
		['brainSetup', 11],
		['digest', 10],
		['privacy', 9],
		['dossier', 8],
		['dream', 8],
		['experts', 8],
		['graph', 8],
		['mcpActivity', 8],
		['contextAgent', 7],
		['status', 7],
		['toolbar', 7],
		['trash', 7],
		['aha', 6],
		['templates', 6],
		['versions', 6],
		['contradictions', 5],
		['quicknote', 5],
		['anomalies', 4],
		['overlay', 4],
		['common', 3],
		['contextTool', 3],
		['detail', 3],
		['facts', 3],
		['followups', 3],
		['upcoming', 3],
		['ask', 2],
		['footer', 1],
		['onthisday', 1],
		['trajectory', 1]
	])('has %s with %i keys', (segment, count) => {
		expect(textKeys.filter((key) => key.split('.')[0] === segment)).toHaveLength(count);
	});
});
