import { expect, it } from 'vitest';
import { timeLabel } from './timeLabel';

const now = new Date(2024, 4, 15, 12, 0);

it.each([
	['today', new Date(2024, 4, 15, 9, 5), 'de', 'heute 09:05'],
	['today, just after midnight', new Date(2024, 4, 15, 0, 1), 'en', 'today 00:01'],
	['yesterday', new Date(2024, 4, 14, 23, 59), 'de', 'gestern 23:59'],
	['two days ago', new Date(2024, 4, 13, 8, 0), 'de', '13.05.24 08:00'],
	['the day before the first of the month', new Date(2024, 3, 30, 7, 30), 'de', '30.04.24 07:30']
] as const)('%s', (_, date, lang, label) => {
	expect(timeLabel(date.getTime(), lang, now)).toBe(label);
});

it('counts yesterday across a month boundary', () => {
	expect(timeLabel(new Date(2024, 3, 30, 10, 0).getTime(), 'de', new Date(2024, 4, 1, 8))).toBe(
		'gestern 10:00'
	);
});
