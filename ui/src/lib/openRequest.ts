// A request to open a note in the brain browser. Whoever shows a reference knows which knowledge
// base it came from, and says so: the browser never guesses it from where it happens to stand.

/** A note to open and the knowledge base its reference came from. */
export interface OpenRequest {
	/** The profile id; empty means the default knowledge base. */
	base: string;
	/** A page slug, or what a wikilink names (a slug or a title). */
	slug: string;
}

export type OpenNote = (request: OpenRequest) => void;

/** The "__all__" target of the ask box and the chat: not one knowledge base. */
export const ALL_BASES = '__all__';

/**
 * The base that a reference of an answer from `target` names: the target itself, or, for an
 * answer of all knowledge bases without its own attribution, the default.
 */
export const answerBase = (target: string) => (target === ALL_BASES ? '' : target);

/**
 * What a request naming a knowledge base that is no longer configured shows: the very refusal
 * the page commands give for such a base, so the user reads one text for one fault.
 */
export const missingBaseText = (base: string) => `Brain-Profil nicht gefunden: ${base}`;
