// When a history record was written, as its row shows it.

import { translate, type Lang } from '$lib/i18n';

const dayKey = (date: Date) => `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;

/** "heute 14:05", "gestern 09:30", else the short date and the time, in the page's language. */
export function timeLabel(ts: number, lang: Lang, now: Date = new Date()): string {
	const date = new Date(ts);
	const time = new Intl.DateTimeFormat(lang, {
		hour: '2-digit',
		minute: '2-digit',
		hourCycle: 'h23'
	}).format(date);
	const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
	if (dayKey(date) === dayKey(now)) return translate(lang, 'history.today', { time });
	if (dayKey(date) === dayKey(yesterday)) return translate(lang, 'history.yesterday', { time });
	const day = new Intl.DateTimeFormat(lang, { day: '2-digit', month: '2-digit', year: '2-digit' });
	return `${day.format(date)} ${time}`;
}

/** The date and time of a record in full, for its detail sheet. */
export function fullTime(ts: number, lang: Lang): string {
	return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' }).format(ts);
}
