import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

// The shell embeds QtWebEngine 6.4, i.e. Chromium 102; anything newer must be lowered.
const chromium = 'chrome102';

export default defineConfig({
	plugins: [sveltekit(), svelteTesting()],
	build: {
		target: chromium,
		cssTarget: chromium
	},
	server: {
		port: 1420,
		strictPort: true
	},
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.ts'],
		setupFiles: ['./vitest.setup.ts']
	}
});
