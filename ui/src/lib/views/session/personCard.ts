// A person note as the preview card edits it: five Markdown sections, each "## <heading>".

export const personFields = [
	['name', 'Name'],
	['role', 'Rolle / Position'],
	['company', 'Firma / Organisation'],
	['contact', 'Kontakt'],
	['context', 'Kontext']
] as const;

export type PersonField = (typeof personFields)[number][0];
export type PersonValues = Record<PersonField, string>;

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** Whether the text has the Name heading line that makes it a person card. */
export function hasNameHeading(text: string): boolean {
	return /^##[ \t]+Name[ \t]*$/m.test(text);
}

/** The body of a section: what follows its heading line up to the next "## " heading, trimmed. */
export function sectionBody(text: string, heading: string): string {
	const start = new RegExp(`^## ${escapeRegExp(heading)}[ \\t]*$`, 'm').exec(text);
	if (!start) return '';
	const rest = text.slice(start.index + start[0].length);
	const next = /^## /m.exec(rest);
	return (next ? rest.slice(0, next.index) : rest).trim();
}

export function personValues(text: string): PersonValues {
	return Object.fromEntries(
		personFields.map(([key, heading]) => [key, sectionBody(text, heading)])
	) as PersonValues;
}

/** The note text of the five sections in their fixed order. */
export function personText(values: PersonValues): string {
	return personFields.map(([key, heading]) => `## ${heading}\n${values[key]}`).join('\n\n');
}
