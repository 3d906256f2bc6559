import type { Reroute } from '@sveltejs/kit';

// A window may open a page by its file ("index.html", "quicknote.html"); the router knows the
// page by its route, "/" and "/quicknote".
export const reroute: Reroute = ({ url }) => {
	if (url.pathname === '/index.html') return '/';
	if (url.pathname.endsWith('.html')) return url.pathname.slice(0, -'.html'.length);
};
