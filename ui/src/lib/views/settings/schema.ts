// How the schema panel reads the engine's schema answer. Every member is optional: a missing
// one is shown as absent, never as an error.

type JsonObject = Record<string, unknown>;

const object = (value: unknown): JsonObject =>
	typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as JsonObject) : {};
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const number = (value: unknown) => (typeof value === 'number' ? value : 0);
const text = (value: unknown) =>
	value === undefined || value === null ? '' : typeof value === 'string' ? value : String(value);

export const warningsShown = 5;

export interface SchemaView {
	/** "name@version", the type and link counts, and whether the pack is clean. */
	pack: { label: string; types: number; links: number; clean: boolean } | null;
	/** Shown instead of the pack line when the answer has no pack. */
	packError: string;
	distribution: { type: string; count: string }[];
	orphans: number;
	warningCount: number;
	warnings: { label: string; message: string }[];
}

export function schemaView(answer: unknown): SchemaView {
	const root = object(answer);
	const lint = object(root.lint);
	const orphans = number(object(root.orphans).orphan_count);
	const warnings = list(lint.warnings);
	let pack: SchemaView['pack'] = null;
	if (root.pack !== undefined && root.pack !== null) {
		const p = object(root.pack);
		pack = {
			label: `${text(p.pack_name)}@${text(p.version)}`,
			types: number(p.page_types_count),
			links: number(p.link_types_count),
			clean: list(lint.errors).length === 0 && orphans === 0
		};
	}
	const packError = pack ? '' : text(root.error) || text(root.pack_error);
	return {
		pack,
		packError,
		distribution: list(object(object(root.stats).aggregate).by_type).map((entry) => ({
			type: text(object(entry).type),
			count: text(object(entry).count)
		})),
		orphans,
		warningCount: warnings.length,
		warnings: warnings.slice(0, warningsShown).map((entry) => {
			const warning = object(entry);
			return { label: text(warning.type) || text(warning.rule), message: text(warning.message) };
		})
	};
}
