import { render } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { openUrl } from './commands';
import MarkdownView from './MarkdownView.svelte';

vi.mock('./commands', () => ({ openUrl: vi.fn(async () => {}) }));

afterEach(() => vi.mocked(openUrl).mockClear());

function click(element: Element) {
	const event = new MouseEvent('click', { bubbles: true, cancelable: true });
	element.dispatchEvent(event);
	return event;
}

describe('MarkdownView', () => {
	it('hands a clicked wikilink to onLink without following it', () => {
		const onLink = vi.fn();
		const { container } = render(MarkdownView, { content: 'Siehe [[ a<b |Anna]].', onLink });
		const event = click(container.querySelector('a.wikilink')!);
		expect(event.defaultPrevented).toBe(true);
		expect(onLink).toHaveBeenCalledWith('a<b');
	});

	it('shows wikilinks as text when no one opens notes', () => {
		const { container } = render(MarkdownView, { content: '[[Anna Beispiel|Anna]]' });
		expect(container.querySelector('a')).toBeNull();
		expect(container.querySelector('span.wikilink')?.textContent).toBe('Anna');
	});

	it('does nothing for a wikilink with an empty target', () => {
		const onLink = vi.fn();
		const { container } = render(MarkdownView, { content: '[[  ]]', onLink });
		expect(click(container.querySelector('a.wikilink')!).defaultPrevented).toBe(true);
		expect(onLink).not.toHaveBeenCalled();
	});

	it.each([
		['an https link goes to the browser', '[site](https://example.com/x)', 'https://example.com/x'],
		['a bare https address too', 'see https://example.com', 'https://example.com/'],
		['an http link is ignored', '[site](http://example.com/x)', null],
		['a mailto link is ignored', '[mail](mailto:a@example.com)', null],
		['a page-relative link is ignored', '[top](#top)', null],
		['a link to another page of the app is ignored', '[x](/quicknote)', null],
		['a remote image is a link to open', '![Bild](https://example.com/b.png)', 'https://example.com/b.png'],
		['a remote image over http is not opened', '![Bild](http://example.com/b.png)', null]
	])('never lets a link replace the page: %s', (_, content, opened) => {
		const { container } = render(MarkdownView, { content, onLink: vi.fn() });
		expect(click(container.querySelector('a')!).defaultPrevented).toBe(true);
		expect(vi.mocked(openUrl).mock.calls).toEqual(opened ? [[opened]] : []);
	});

	it('takes a click on an element inside a link', () => {
		const { container } = render(MarkdownView, { content: '[**bold**](https://example.com/b)' });
		click(container.querySelector('strong')!);
		expect(openUrl).toHaveBeenCalledWith('https://example.com/b');
	});

	it('leaves clicks outside links alone', () => {
		const { container } = render(MarkdownView, { content: 'plain' });
		expect(click(container.querySelector('p')!).defaultPrevented).toBe(false);
	});

	it('renders again when the content changes', async () => {
		const view = render(MarkdownView, { content: '# Eins' });
		await view.rerender({ content: '# Zwei' });
		expect(view.container.querySelector('h1')?.textContent).toBe('Zwei');
	});
});
