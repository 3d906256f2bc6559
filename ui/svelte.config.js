import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	// The page tests fail on a warning of the compiler, as they do on one Svelte gives at run time.
	onwarn: process.env.VITEST
		? (warning) => {
				throw new Error(`${warning.filename}:${warning.start?.line ?? '?'}: ${warning.code}: ${warning.message}`);
			}
		: undefined,
	kit: {
		// The shell serves build/ from app://localhost/ and opens the prerendered
		// windows as files, so nothing may depend on an absolute base.
		adapter: adapter({
			pages: 'build',
			assets: 'build',
			fallback: 'index.html',
			strict: true
		}),
		paths: {
			relative: true
		},
		// Hash mode: the output is static files, so there is no server to mint a
		// nonce per response; the meta tag carries the bootstrap script's hash.
		csp: {
			mode: 'hash',
			directives: {
				'default-src': ['self'],
				'script-src': ['self'],
				'style-src': ['self', 'unsafe-inline'],
				// Only the app's own pictures and inline data: shown notes and answers fetch nothing
				// from outside (an image address can carry what a document had a model put into it).
				'img-src': ['self', 'data:'],
				'font-src': ['self', 'data:'],
				'connect-src': ['self'],
				'object-src': ['none'],
				'base-uri': ['none'],
				'form-action': ['none']
			}
		}
	}
};

export default config;
