import { render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, platform, setPlatform } from '$lib/i18n';
import { settle } from '$lib/testing';
import Layout from './+layout.svelte';

vi.mock('$lib/commands', () => ({ getSettings: vi.fn() }));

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

it('takes the stored language when the window is shown again, not while it is hidden', async () => {
	locale.set('de');
	vi.mocked(commands.getSettings).mockResolvedValue({ language: 'fr' });
	render(Layout, { children: page });
	const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
	document.dispatchEvent(new Event('visibilitychange'));
	await settle();
	expect(get(locale)).toBe('de');
	visibility.mockReturnValue('visible');
	document.dispatchEvent(new Event('visibilitychange'));
	await settle();
	expect(get(locale)).toBe('fr');
	visibility.mockRestore();
});
