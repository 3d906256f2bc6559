// A request to open a note in the brain browser. Whoever shows a reference knows which knowledge
// base it came from, and says so: the browser never guesses it from where it happens to stand.

import type { TextKey } from './texts/keys';
import type { Settings } from './types';
import { defaultProfileOf } from './views/settings/profiles';

/** A note to open and the knowledge base its reference came from. */
export interface OpenRequest {
	/** The profile id; empty means the default knowledge base. */
	base: string;
	/** A page slug, or what a wikilink names (a slug or a title). */
	slug: string;
}

export type OpenNote = (request: OpenRequest) => void;

/** The "__all__" target of the ask box and the chat: not one knowledge base. */
export const ALL_BASES = '__all__';

/**
 * The base that a reference of an answer from `target` names: the target itself, or, for an
 * answer of all knowledge bases without its own attribution, the default.
 */
export const answerBase = (target: string) => (target === ALL_BASES ? '' : target);

/** The backend's refusal of a knowledge base that is no longer configured, as its commands word it. */
export const missingBaseText = (base: string) => `Brain-Profil nicht gefunden: ${base}`;

// The names of the knowledge bases this window was told of, kept after a base is removed: a note
// asked for in a base that is gone is refused by the name the user knew it by.
const knownNames = new Map<string, string>();

/** Notes the names of `profiles`, so that they outlive the profiles' removal. */
export function rememberBaseNames(profiles: readonly { id: string; name?: string }[]) {
	for (const profile of profiles) if (profile.name) knownNames.set(profile.id, profile.name);
}

/** The name `base` was last known by in this window; empty when it never had one here. */
export const knownBaseName = (base: string) => knownNames.get(base) ?? '';

/**
 * Why a base that the settings no longer hold refuses something, in the page's language: by its
 * name where one is known (the `named` text), else the `unnamed` one.
 */
export const removedBaseText = (
	translate: (key: TextKey, values?: Record<string, string>) => string,
	name: string,
	named: TextKey,
	unnamed: TextKey
) => (name ? translate(named, { name }) : translate(unnamed));

/**
 * The knowledge base the default names as the backend resolves an empty id: the configured
 * default, else the first base (a default that names none was edited by hand).
 */
export const defaultBaseOf = (profiles: readonly { id: string }[], defaultId: string | undefined) =>
	defaultProfileOf(profiles, defaultId)?.id ?? defaultId ?? '';

/** `defaultBaseOf` for what the settings hold: the one answer to "which base is the default". */
export const defaultBaseOfSettings = (settings: Pick<Settings, 'gbrain_profiles' | 'default_gbrain'>) =>
	defaultBaseOf(settings.gbrain_profiles ?? [], settings.default_gbrain);

/** Whether `base` names one of the configured knowledge bases. */
export const isConfigured = (profiles: readonly { id: string }[], base: string) =>
	profiles.some((profile) => profile.id === base);

/**
 * The target to ask: the chosen one while it is configured, else the default, as at a first
 * start. A removed id is never asked again, since the backend would answer it from the default
 * under the removed name. Until the profiles are known, the choice stands.
 */
export function keptTarget(chosen: string, profiles: readonly { id: string }[], defaultGbrain: string): string {
	if (chosen === ALL_BASES || profiles.length === 0) return chosen;
	return isConfigured(profiles, chosen) ? chosen : defaultGbrain;
}
