// The eight categories that page types fall into: what the sidebar groups by, the badge a row
// shows and the colour of a page in the link graph. The colours live in categories.css as the
// class "cat-" plus the category, since only the stylesheet build lowers oklch() for the web
// engine.

export type Category =
	| 'note'
	| 'concept'
	| 'person'
	| 'company'
	| 'project'
	| 'event'
	| 'reference'
	| 'other';

/** The sidebar's fixed order. */
export const categoryOrder: readonly Category[] = [
	'note',
	'concept',
	'person',
	'company',
	'project',
	'event',
	'reference',
	'other'
];

export const categoryTextKey: Record<Category, string> = {
	note: 'brain.typeNote',
	concept: 'brain.typeConcept',
	person: 'brain.typePerson',
	company: 'brain.typeCompany',
	project: 'brain.typeProject',
	event: 'brain.typeEvent',
	reference: 'brain.typeReference',
	other: 'brain.typeOther'
};

// Tried in this order; "email" is deliberately in none of them.
const rules: [Category, (type: string) => boolean][] = [
	['note', oneOf('note', 'notiz', 'notes')],
	['concept', oneOf('concept', 'konzept')],
	['person', oneOf('person')],
	[
		'company',
		oneOf('company', 'org', 'organization', 'organisation', 'startup', 'business', 'product')
	],
	['project', oneOf('project', 'projekt', 'deal')],
	['event', oneOf('event', 'meeting', 'termin')],
	[
		'reference',
		(type) =>
			oneOf('source', 'ref', 'media', 'writing', 'analysis', 'tweet')(type) ||
			type.includes('reference') ||
			type.includes('referenz')
	]
];

function oneOf(...types: string[]): (type: string) => boolean {
	return (type) => types.includes(type);
}

export function typeBucket(type: unknown): Category {
	const lower = typeof type === 'string' ? type.toLowerCase() : '';
	for (const [category, matches] of rules) if (matches(lower)) return category;
	return 'other';
}
