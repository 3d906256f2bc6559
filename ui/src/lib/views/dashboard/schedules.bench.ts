// The digest panel's week over a 100,000-record history, as the overview computes it on every
// history change: `npx vitest bench --run src/lib/views/dashboard` (in ui/).
import { bench, describe } from 'vitest';
import type { HistoryRow } from '$lib/types';
import { weekDigest } from './schedules';

const now = Date.now();
// One push a minute back from now: the first 10,080 lie in the week.
const history: HistoryRow[] = Array.from({ length: 100000 }, (_, i) => ({
	id: i,
	status: i % 10 === 3 ? 'failed' : 'ok',
	ts: now - i * 60000,
	name: `Notiz ${i}.md`,
	method: 'markdown'
}));

describe('the week of the digest panel', () => {
	bench('100,000 history rows', () => {
		weekDigest(history, now);
	});
});
