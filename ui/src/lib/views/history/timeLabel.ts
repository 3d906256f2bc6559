// When a history record was written, as its row shows it.

import { translate, type Lang } from '$lib/i18n';

// Building a formatter costs far more than using one, and every row needs two.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(lang: Lang, kind: 'time' | 'day'): Intl.DateTimeFormat {
	const name = `${lang} ${kind}`;
	let made = formatters.get(name);
	if (!made) {
		made = new Intl.DateTimeFormat(
			lang,
			kind === 'time'
				? { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }
				: { day: '2-digit', month: '2-digit', year: '2-digit' }
		);
		formatters.set(name, made);
	}
	return made;
}

const dayKey = (date: Date) => `${date.getFullYear()}-${date.getMonth()}-${date.getDate()}`;

/** "heute 14:05", "gestern 09:30", else the short date and the time, in the page's language. */
export function timeLabel(ts: number, lang: Lang, now: Date = new Date()): string {
	const date = new Date(ts);
	const time = formatter(lang, 'time').format(date);
	const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
	if (dayKey(date) === dayKey(now)) return translate(lang, 'history.today', { time });
	if (dayKey(date) === dayKey(yesterday)) return translate(lang, 'history.yesterday', { time });
	return `${formatter(lang, 'day').format(date)} ${time}`;
}

/** The date and time of a record in full, for its detail sheet. */
export function fullTime(ts: number, lang: Lang): string {
	return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' }).format(ts);
}
