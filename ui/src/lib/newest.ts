// Requests of one kind that may be answered out of order (a list asked for again before the last
// answer came): only the newest one's answer is taken, an older one arriving late is dropped.
// What the user changes meanwhile in what they load (a row deleted, a tag added) is noted, and the
// newest answer takes those changes on top: a list read before a change never undoes it.

/** A change the user made to what the requests load; it keeps a value that already has it as it is. */
export type Change<T> = (value: T) => T;

/** One request: whether it is still the newest, and its answer with the changes made since. */
export interface Asked<T> {
	(): boolean;
	withChanges(answer: T): T;
}

export class Newest<T = unknown> {
	#asked = 0;
	// The changes made since the newest request was asked; an answer to it was read before them.
	#changes: Change<T>[] = [];

	/** Marks a new request; the function returned tells whether it is still the newest. */
	ask(): Asked<T> {
		const asked = ++this.#asked;
		this.#changes = [];
		return Object.assign(() => asked === this.#asked, {
			withChanges: (answer: T) => this.#changes.reduce((value, change) => change(value), answer)
		});
	}

	/** Notes a change the user made to what these requests load: the newest answer takes it too. */
	changed(change: Change<T>): void {
		this.#changes.push(change);
	}
}
