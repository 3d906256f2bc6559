import { de } from './de';
import type { UiDictionary } from './keys';

export type { TextKey, UiDictionary } from './keys';

export type Lang = 'de' | 'en' | 'fr' | 'it' | 'es';

/** German is every page's fallback and always at hand. */
export { de };

// A page holds only the tables it shows: each other language is a chunk of its own.
export const loadTable: Record<Exclude<Lang, 'de'>, () => Promise<UiDictionary>> = {
	en: () => import('./en').then((m) => m.en),
	fr: () => import('./fr').then((m) => m.fr),
	it: () => import('./it').then((m) => m.it),
	es: () => import('./es').then((m) => m.es)
};
