import { describe, expect, it } from 'vitest';
import { typeBucket } from './typeBucket';

describe('typeBucket', () => {
	it.each([
		...['note', 'notiz', 'notes'].map((type) => [type, 'note']),
		...['concept', 'konzept'].map((type) => [type, 'concept']),
		['person', 'person'],
		...['company', 'org', 'organization', 'organisation', 'startup', 'business', 'product'].map(
			(type) => [type, 'company']
		),
		...['project', 'projekt', 'deal'].map((type) => [type, 'project']),
		...['event', 'meeting', 'termin'].map((type) => [type, 'event']),
		...['source', 'ref', 'media', 'writing', 'analysis', 'tweet'].map((type) => [type, 'reference']),
		['Referenz-Notiz', 'reference'],
		['paper-reference', 'reference'],
		['PERSON', 'person'],
		['Meeting', 'event'],
		['email', 'other'],
		['', 'other'],
		[undefined, 'other'],
		[42, 'other'],
		['notes-archive', 'other']
	])('%j → %s', (type, category) => {
		expect(typeBucket(type)).toBe(category);
	});
});
