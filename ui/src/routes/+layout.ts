import { get } from 'svelte/store';
import { loadLanguage, locale } from '$lib/i18n';

// Only the windows that opt in are prerendered; everything else boots from the
// SPA fallback, which has no server to render it.
export const ssr = false;
export const prerender = false;

// The first frame already speaks the webview's language.
export const load = () => loadLanguage(get(locale));
