import { render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, expect, it, vi } from 'vitest';
import { platform, setPlatform } from '$lib/i18n';
import Layout from './+layout.svelte';

afterEach(() => {
	vi.unstubAllGlobals();
	setPlatform('other');
	delete document.body.dataset.platform;
});

const page = createRawSnippet(() => ({
	render: () => `<p>${document.body.dataset.platform}</p>`
}));

it.each([
	['MacIntel', 'macos'],
	['Win32', 'windows'],
	['Haiku', 'other']
])('a webview reporting %s renders its page as %s', (reported, expected) => {
	vi.stubGlobal('navigator', { platform: reported, language: 'de' });
	render(Layout, { children: page });
	expect(document.body.dataset.platform).toBe(expected);
	expect(get(platform)).toBe(expected);
	// The page itself already sees the attribute when it first renders.
	expect(screen.getByText(expected)).toBeTruthy();
});
