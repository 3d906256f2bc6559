import { describe, expect, it } from 'vitest';
import { keyboardScrollable, keyboardScrollableWithin } from './scrollRegion';

// A region whose content is `size.content` pixels tall (or wide) in `size.room`; the page tests lay
// nothing out, so the sizes are given.
function sized(tag: string, size: { content: number; room: number }, axis: 'Height' | 'Width' = 'Height') {
	const element = document.createElement(tag);
	Object.defineProperty(element, `scroll${axis}`, { get: () => size.content });
	Object.defineProperty(element, `client${axis}`, { get: () => size.room });
	return element;
}

// Lets the mutation observers see what changed.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('keyboardScrollable', () => {
	it('is a Tab stop while its content overflows it, and no stop once the content fits', async () => {
		const size = { content: 900, room: 200 };
		const region = sized('div', size);
		document.body.append(region);
		const detach = keyboardScrollable(region);
		expect(region.tabIndex).toBe(0);

		size.content = 150;
		region.append('a shorter answer');
		await settled();
		expect(region.hasAttribute('tabindex')).toBe(false);

		size.content = 600;
		region.append('a longer one');
		await settled();
		expect(region.getAttribute('tabindex')).toBe('0');
		detach();
		region.remove();
	});

	it('is no stop of its own while it holds a control, which the keys scroll it from', async () => {
		const region = sized('div', { content: 900, room: 200 });
		const control = document.createElement('button');
		region.append(control);
		document.body.append(region);
		const detach = keyboardScrollable(region);
		expect(region.hasAttribute('tabindex')).toBe(false);
		control.remove();
		await settled();
		expect(region.tabIndex).toBe(0);
		detach();
		region.remove();
	});

	it('keeps the stop of a region that has the focus until the focus leaves', async () => {
		const size = { content: 900, room: 200 };
		const region = sized('div', size);
		const after = document.createElement('button');
		document.body.append(region, after);
		const detach = keyboardScrollable(region);
		region.focus();
		size.content = 100;
		region.append('shorter');
		await settled();
		expect(document.activeElement).toBe(region);
		after.focus();
		await settled();
		expect(region.hasAttribute('tabindex')).toBe(false);
		detach();
		region.remove();
		after.remove();
	});
});

describe('keyboardScrollableWithin', () => {
	it('makes a stop of each part that scrolls on its own, as the content arrives', async () => {
		const root = document.createElement('div');
		document.body.append(root);
		const detach = keyboardScrollableWithin('pre, table')(root);
		const wide = sized('pre', { content: 1400, room: 300 }, 'Width');
		const narrow = sized('table', { content: 200, room: 300 }, 'Width');
		root.append(wide, narrow);
		await settled();
		expect(wide.tabIndex).toBe(0);
		expect(narrow.hasAttribute('tabindex')).toBe(false);
		detach();
		root.remove();
	});
});
