// Requests of one kind that may be answered out of order (a list asked for again before the last
// answer came): only the newest one's answer is taken, an older one arriving late is dropped.

export class Newest {
	#asked = 0;

	/** Marks a new request; the function returned tells whether it is still the newest. */
	ask(): () => boolean {
		const asked = ++this.#asked;
		return () => asked === this.#asked;
	}
}
