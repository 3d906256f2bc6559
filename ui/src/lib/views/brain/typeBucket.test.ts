import { describe, expect, it } from 'vitest';
import { typeBucket } from './typeBucket';

describe('typeBucket', () => {
	it.each<[unknown, string]>([
		...['note', 'notiz', 'notes'].map((type): [string, string] => [type, 'note']),
		...['concept', 'konzept'].map((type): [string, string] => [type, 'concept']),
		['person', 'person'],
		...['company', 'org', 'organization', 'organisation', 'startup', 'business', 'product'].map((type): [string, string] => [type, 'company']),
		...['project', 'projekt', 'deal'].map((type): [string, string] => [type, 'project']),
		...['event', 'meeting', 'termin'].map((type): [string, string] => [type, 'event']),
		...['source', 'ref', 'media', 'writing', 'analysis', 'tweet'].map((type): [string, string] => [type, 'reference']),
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
