// Only the windows that opt in are prerendered; everything else boots from the
// SPA fallback, which has no server to render it.
export const ssr = false;
export const prerender = false;
