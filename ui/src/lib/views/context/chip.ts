// What the context chip makes of the knowledge bases' page lists: its rows and the Markdown that
// "copy all" puts on the clipboard.

import { normalizeFederatedPages, type PageRow } from '$lib/think';
import type { FederatedAnswer } from '$lib/types';

export type ChipRow = PageRow & { origin: { profile: string; name: string } };

const maxRows = 10;

/** The first ten rows of every knowledge base's answer, in answer order. */
export function chipRows(entries: FederatedAnswer[]): ChipRow[] {
	return normalizeFederatedPages(entries, true).slice(0, maxRows) as ChipRow[];
}

/**
 * Two knowledge bases may hold pages with the same id, which gives two rows with one origin and
 * slug; the position keeps their keys apart.
 */
export function rowKey(row: ChipRow, index: number): string {
	return `${index}\u0000${row.origin.profile}\u0000${row.slug}`;
}

/** The heading stays German whatever the page's language: it is meant for pasting into notes. */
export function chipMarkdown(topic: string, rows: ChipRow[]): string {
	const lines = [`### Relevante Notizen aus Parloom (Thema: ${topic.trim()})`, ''];
	rows.forEach((row, index) => {
		lines.push(`${index + 1}. **${row.title}** (${row.origin.name})`, `   > ${row.snippet ?? ''}`);
	});
	return lines.join('\n');
}
