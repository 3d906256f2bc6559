import { fireEvent, render } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { afterEach, expect, it, vi } from 'vitest';
import Sheet from './Sheet.svelte';

const content = createRawSnippet(() => ({
	render: () => '<div><button type="button">Erste</button><input aria-label="Mitte" /><button type="button">Letzte</button></div>'
}));

afterEach(() => {
	document.body.innerHTML = '';
});

function openSheet() {
	const opener = document.createElement('button');
	opener.textContent = 'Öffnen';
	document.body.append(opener);
	opener.focus();
	const view = render(Sheet, { label: 'Blatt', onClose: vi.fn(), children: content });
	const button = (name: string) =>
		[...document.querySelectorAll<HTMLElement>('.sheet button, .sheet input')].find(
			(element) => element.textContent === name || element.getAttribute('aria-label') === name
		)!;
	return { ...view, opener, button };
}

it('keeps Tab inside the open sheet, both ways round', async () => {
	const { button } = openSheet();
	button('Letzte').focus();
	await fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
	expect(document.activeElement).toBe(button('Erste'));
	await fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
	expect(document.activeElement).toBe(button('Letzte'));
	// From the dialog itself, which has the focus as the sheet opens, Shift+Tab stays inside too.
	(document.querySelector('.sheet') as HTMLElement).focus();
	await fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
	expect(document.activeElement).toBe(button('Letzte'));
});

it('gives the focus back to what opened it once it closes', async () => {
	const { opener, unmount } = openSheet();
	expect(document.activeElement).not.toBe(opener);
	unmount();
	expect(document.activeElement).toBe(opener);
});
