import { describe, expect, it } from 'vitest';
import type { GbrainProfile, Settings } from '$lib/types';
import { addProfile, authModeOf, removeProfile, teamProfile } from './profiles';

const profile = (id: string, fields: Partial<GbrainProfile> = {}): GbrainProfile => ({
	id,
	name: id,
	url: '',
	...fields
});

describe('knowledge-base profiles', () => {
	it.each([
		['', ['p1'], 'new'],
		['p1', ['p1'], 'p1'],
		['', [], 'new']
	])('adding with default %j to %j leaves the default %j', (defaultId, ids, expected) => {
		const s: Settings = { default_gbrain: defaultId, gbrain_profiles: ids.map((id) => profile(id)) };
		const index = addProfile(s);
		const added = s.gbrain_profiles![index];
		expect(index).toBe(ids.length);
		expect(added).toMatchObject({ name: 'Gbrain', url: '', token: '', auth_mode: 'api_key' });
		expect(added.id).toMatch(/^[0-9a-f-]{36}$/);
		expect(s.default_gbrain).toBe(expected === 'new' ? added.id : expected);
	});

	it.each([
		[['a', 'b', 'c'], 'b', 1, ['a', 'c'], 'a'],
		[['a', 'b', 'c'], 'a', 0, ['b', 'c'], 'b'],
		[['a', 'b'], 'a', 1, ['a'], 'a'],
		// Repeated ids: the element at the position goes, the default names the first remaining.
		[['x', 'x', 'y'], 'x', 1, ['x', 'y'], 'x']
	])('removing from %j (default %j) at %i leaves %j, default %j', (ids, def, at, left, newDefault) => {
		const s: Settings = { default_gbrain: def, gbrain_profiles: ids.map((id, i) => profile(id, { name: `${i}` })) };
		const removedName = s.gbrain_profiles![at].name;
		expect(removeProfile(s, at)).toBe(true);
		expect(s.gbrain_profiles!.map((p) => p.id)).toEqual(left);
		expect(s.gbrain_profiles!.map((p) => p.name)).not.toContain(removedName);
		expect(s.default_gbrain).toBe(newDefault);
	});

	it('never removes the last profile', () => {
		const s: Settings = { default_gbrain: 'a', gbrain_profiles: [profile('a')] };
		expect(removeProfile(s, 0)).toBe(false);
		expect(s.gbrain_profiles).toHaveLength(1);
	});

	it.each([
		[undefined, 'api_key'],
		['', 'api_key'],
		['api_key', 'api_key'],
		['OAuth_client', 'api_key'],
		['oauth_client', 'oauth_client']
	])('auth mode %j shows as %j', (mode, shown) => {
		expect(authModeOf(profile('a', { auth_mode: mode }))).toBe(shown);
	});

	it('a team profile takes the trimmed fields, and the default name when none is given', () => {
		expect(teamProfile(' https://t.example/mcp ', ' tok ', '  ', 'Team-Brain')).toMatchObject({
			name: 'Team-Brain',
			url: 'https://t.example/mcp',
			token: 'tok',
			auth_mode: 'api_key',
			allow_self_signed: false
		});
	});
});
