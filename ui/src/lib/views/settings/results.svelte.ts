// Outcomes of tests and actions as result lines, and the per-item busy marks of a list whose
// items can be tested one by one, several at a time.

import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import type { ResultLine } from '$lib/types';

/** A command's text as a success line, its error as a failure line. */
export async function outcome(run: () => Promise<string>): Promise<ResultLine> {
	try {
		return { ok: true, text: await run() };
	} catch (reason) {
		return { ok: false, text: String(reason) };
	}
}

/** Busy marks and last results per item, keyed by the item itself (ids may repeat). */
export class ItemResults<Item extends object> {
	readonly #busy = new SvelteSet<Item>();
	readonly #results = new SvelteMap<Item, ResultLine>();

	busy(item: Item): boolean {
		return this.#busy.has(item);
	}

	result(item: Item): ResultLine | undefined {
		return this.#results.get(item);
	}

	async run(item: Item, test: () => Promise<string>): Promise<void> {
		await this.runLine(item, () => outcome(test));
	}

	/** Like `run`, for a test that makes its own line; it must not reject. */
	async runLine(item: Item, test: () => Promise<ResultLine>): Promise<void> {
		this.#busy.add(item);
		this.#results.delete(item);
		const line = await test();
		this.#results.set(item, line);
		this.#busy.delete(item);
	}
}
