import { de } from './de';
import { en } from './en';
import { es } from './es';
import { fr } from './fr';
import { it } from './it';
import type { UiDictionary } from './keys';

export type { TextKey, UiDictionary } from './keys';

export type Lang = 'de' | 'en' | 'fr' | 'it' | 'es';

export const dictionaries: Record<Lang, UiDictionary> = { de, en, fr, it, es };
