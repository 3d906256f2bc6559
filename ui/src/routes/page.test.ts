import { render, screen } from '@testing-library/svelte';
import { expect, it } from 'vitest';
import Page from './+page.svelte';

it('main window shows its heading', () => {
	render(Page);
	expect(screen.getByRole('heading', { level: 1, name: 'Parloom' })).toBeTruthy();
});
