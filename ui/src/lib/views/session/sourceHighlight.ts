// Marks where a proposal of the preview was found, with the named text highlight "pl-source".
// Engines without named highlights show nothing.

const HIGHLIGHT = 'pl-source';

function registry(): HighlightRegistry | undefined {
	if (typeof Highlight === 'undefined' || typeof CSS === 'undefined') return undefined;
	return CSS.highlights;
}

/** The characters from `start` up to `end` of `content`, counted in code points. */
export function sourceText(content: string, start: number, end: number): string {
	return Array.from(content).slice(start, end).join('');
}

/** A range over the first occurrence of `text` in the element's rendered text. */
export function findText(root: Element, text: string): Range | null {
	if (text === '') return null;
	const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
	const nodes: Text[] = [];
	let whole = '';
	for (let node = walker.nextNode(); node; node = walker.nextNode()) {
		nodes.push(node as Text);
		whole += (node as Text).data;
	}
	const at = whole.indexOf(text);
	if (at < 0) return null;
	const range = document.createRange();
	let offset = 0;
	for (const node of nodes) {
		const length = node.data.length;
		if (at >= offset && at <= offset + length) range.setStart(node, at - offset);
		if (at + text.length <= offset + length) {
			range.setEnd(node, at + text.length - offset);
			return range;
		}
		offset += length;
	}
	return null;
}

export function showSource(root: Element | undefined, text: string): void {
	const highlights = registry();
	if (!highlights || !root) return;
	const range = findText(root, text);
	if (!range) return;
	highlights.set(HIGHLIGHT, new Highlight(range));
	range.startContainer.parentElement?.scrollIntoView({ behavior: 'smooth', block: 'center' });
}

export function hideSource(): void {
	registry()?.delete(HIGHLIGHT);
}
