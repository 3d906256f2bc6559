// The knowledge-base profiles section's rules that do not depend on the page.

import type { GbrainProfile, Settings } from '$lib/types';

export const isLocalUrl = (url: string | undefined) => (url ?? '').trim().startsWith('stdio:');

/** The profile pushes go to: the one `defaultId` names, else the first. */
export const defaultProfileOf = <P extends { id: string }>(
	profiles: readonly P[],
	defaultId: string | undefined
): P | undefined => profiles.find((p) => p.id === defaultId) ?? profiles[0];

/** An auth mode other than "oauth_client", the empty one included, is the API key. */
export const authModeOf = (profile: GbrainProfile) =>
	profile.auth_mode === 'oauth_client' ? 'oauth_client' : 'api_key';

export function newProfile(fields: Partial<GbrainProfile> = {}): GbrainProfile {
	return {
		id: crypto.randomUUID(),
		name: 'Gbrain',
		url: '',
		token: '',
		anthropic_api_key: '',
		auth_mode: 'api_key',
		oauth_client_id: '',
		oauth_client_secret_ref: '',
		oauth_token_endpoint: '',
		allow_self_signed: false,
		...fields
	};
}

/** Appends a new profile, which becomes the default when there is none; its position. */
export function addProfile(settings: Settings): number {
	const profile = newProfile();
	const profiles = (settings.gbrain_profiles ??= []);
	profiles.push(profile);
	if (!settings.default_gbrain) settings.default_gbrain = profile.id;
	return profiles.length - 1;
}

/**
 * Removes the profile at `index`; when it was the default, the first remaining profile becomes
 * the default (empty when none is left). The last profile is never removed.
 */
export function removeProfile(settings: Settings, index: number): boolean {
	const profiles = settings.gbrain_profiles ?? [];
	if (profiles.length <= 1 || !profiles[index]) return false;
	const [removed] = profiles.splice(index, 1);
	if (removed.id === settings.default_gbrain) settings.default_gbrain = profiles[0]?.id ?? '';
	return true;
}

/** The profile a team connection would add, from the form's trimmed fields. */
export function teamProfile(url: string, token: string, name: string, defaultName: string) {
	return newProfile({ name: name.trim() || defaultName, url: url.trim(), token: token.trim() });
}
