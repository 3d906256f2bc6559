// Page lists for the brain browser benchmarks, the same on every run.
//  - "crowded": titles from 18 words, so that nearly every (category, word) group holds close to
//    the 200 pages the duplicate scoring still compares: its worst case.
//  - "varied": titles of 2 to 5 words from 1,500, a few of them common (skewed), and some pages
//    saved twice under a numbered slug, as a real knowledge base has them.

const crowdedWords = ['Projekt', 'Plan', 'Kunde', 'Anna', 'Bericht', 'Termin', 'Angebot', 'Reise',
	'Team', 'Notiz', 'Vertrag', 'Budget', 'Porto', 'Quartal', 'Strategie', 'Idee', 'Meeting', 'Ziel'];
const types = ['note', 'person', 'company', 'project', 'event', 'source', 'concept', 'email'];
const syllables = ['ka', 'lo', 'mi', 'ne', 'ru', 'sa', 'te', 'vo', 'bi', 'da', 'fe', 'go', 'hu',
	'ja', 'ki', 'le', 'mo', 'nu', 'pa', 're', 'si', 'to', 'wu', 'ze'];

/** @param {number} seed */
function random(seed) {
	let state = seed;
	return () => (state = (state * 1103515245 + 12345) % 2147483648) / 2147483648;
}

const variedWords = (() => {
	const next = random(3);
	const pick = () => syllables[Math.floor(next() * syllables.length)];
	return Array.from({ length: 1500 }, (_, i) => `${pick()}${pick()}${pick()}${i % 10 === 0 ? '' : pick()}`);
})();

/**
 * @param {number} n
 * @param {'crowded' | 'varied'} kind
 * @returns {{ slug: string, title: string, type: string, tags: string[], updated_at: string }[]}
 */
export function benchPages(n, kind = 'crowded') {
	const next = random(7);
	/** @param {string[]} list */
	const pick = (list) => list[Math.floor(next() * list.length)];
	/** @param {string[]} list */
	const skewed = (list) => list[Math.floor(list.length * next() ** 3)];
	/** @type {ReturnType<typeof benchPages>} */
	const rows = [];
	for (let i = 0; i < n; i++) {
		let title;
		if (kind === 'crowded') {
			title = `${pick(crowdedWords)} ${pick(crowdedWords)}${next() < 0.5 ? ` ${pick(crowdedWords)}` : ''} ${i % 97}`;
		} else {
			title = Array.from({ length: 2 + Math.floor(next() * 4) }, () => skewed(variedWords)).join(' ');
		}
		const slug = title.toLowerCase().replace(/\s+/g, '-');
		const again = kind === 'varied' && i > 0 && next() < 0.02;
		rows.push({
			slug: again ? `${rows[i - 1].slug}-2` : `${slug}-${i}`,
			title: again ? rows[i - 1].title : title,
			type: again ? rows[i - 1].type : pick(types),
			tags: [pick(crowdedWords).toLowerCase()],
			updated_at: new Date(Date.UTC(2024, 0, 1) + i * 3600_000).toISOString()
		});
	}
	return rows;
}
