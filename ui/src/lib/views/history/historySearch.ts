import type { HistoryRow } from '$lib/types';

/** The lower-cased text a search looks in: "{name} {slug} {method}". */
export const searchText = (record: HistoryRow) =>
	`${record.name ?? ''} ${record.slug ?? ''} ${record.method ?? ''}`.toLowerCase();

/**
 * Search and status filter over one history list. The search texts of a long list take longer to
 * build than a keystroke may, so they are built once per list, a slice per task after it arrives,
 * and whatever is still missing when a search comes is built then.
 */
export class HistorySearch {
	readonly #items: readonly HistoryRow[];
	readonly #texts: string[] = [];
	#timer: ReturnType<typeof setTimeout> | undefined;

	constructor(items: readonly HistoryRow[]) {
		this.#items = items;
	}

	/** Builds the search texts in the background, `slice` records per task. */
	prepare(slice = 2000) {
		const step = () => {
			this.#build(Math.min(this.#items.length, this.#texts.length + slice));
			this.#timer = this.#texts.length < this.#items.length ? setTimeout(step, 0) : undefined;
		};
		if (this.#timer === undefined && this.#texts.length < this.#items.length) this.#timer = setTimeout(step, 0);
	}

	stop() {
		clearTimeout(this.#timer);
		this.#timer = undefined;
	}

	// The last search: a query that extends it with the same status looks only among its matches.
	#last: { query: string; status: string; matches: Int32Array; shown: readonly HistoryRow[] } | null = null;

	/** The records shown for a trimmed, lower-cased query and a status ("all" for every one). */
	filter(query: string, status: string): readonly HistoryRow[] {
		if (query === '' && status === 'all') return this.#items;
		if (query !== '') this.#build(this.#items.length);
		const last = this.#last;
		const items = this.#items;
		const texts = this.#texts;
		const all = status === 'all';
		// Indices first, then the list at its final size: a long list built by pushing leaves a
		// trail of outgrown copies for the collector on every keystroke.
		let matches: Int32Array;
		let count = 0;
		// When nothing drops out, the list shown before is shown again, the very same array, so
		// that nothing downstream has to look at it anew.
		let unchanged: readonly HistoryRow[] | null = null;
		if (last !== null && last.status === status && query.startsWith(last.query)) {
			matches = new Int32Array(last.matches.length);
			for (const i of last.matches) if (texts[i].includes(query)) matches[count++] = i;
			if (count === last.matches.length) unchanged = last.shown;
		} else {
			matches = new Int32Array(items.length);
			for (let i = 0; i < items.length; i++) {
				if ((all || items[i].status === status) && (query === '' || texts[i].includes(query))) matches[count++] = i;
			}
			if (count === items.length) unchanged = items;
		}
		matches = matches.subarray(0, count);
		let shown = unchanged;
		if (!shown) {
			const list = new Array<HistoryRow>(count);
			for (let k = 0; k < count; k++) list[k] = items[matches[k]];
			shown = list;
		}
		this.#last = { query, status, matches, shown };
		return shown;
	}

	#build(upTo: number) {
		for (let i = this.#texts.length; i < upTo; i++) this.#texts.push(searchText(this.#items[i]));
	}
}
