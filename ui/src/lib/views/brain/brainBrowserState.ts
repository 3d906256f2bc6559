// What the brain browser keeps while the user leaves the view and comes back: the category,
// the tag and the remembered place. Everything else is rebuilt when the view mounts.

import { readStored, writeStored } from '$lib/storage';
import { placeStorageKey } from './browser';
import type { Category } from './typeBucket';

export interface BrainBrowserState {
	activeFacet: Category | 'all';
	activeTag: string | null;
	/** Read once from page-local storage when the page loads. */
	activeProfile: string | null;
}

export const brainBrowserState: BrainBrowserState = {
	activeFacet: 'all',
	activeTag: null,
	activeProfile: typeof window === 'undefined' ? null : readStored(placeStorageKey)
};

export function rememberPlace(place: string): void {
	brainBrowserState.activeProfile = place;
	writeStored(placeStorageKey, place);
}
