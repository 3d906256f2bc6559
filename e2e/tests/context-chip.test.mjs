import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
	changeSettings,
	invoke,
	pushNote,
	screenshots,
	startParloom,
	windowGone,
	windowPage
} from '../harness.mjs';

const bases = [
	{ id: 'team', name: 'Team-Brain', url: 'https://team.brain.example' },
	{ id: 'privat', name: 'Privat', url: 'https://privat.brain.example' }
];

// Parloom in German with the two knowledge bases above.
async function startWithBases(env) {
	const app = await startParloom({ env });
	await changeSettings(app.page, (current) => ({
		...current,
		language: 'de',
		gbrain_profiles: bases.map((b) => ({ ...current.gbrain_profiles[0], ...b })),
		default_gbrain: 'team'
	}));
	return app;
}

async function openChip(app) {
	assert.deepEqual(await invoke(app.page, 'open_context_window'), { ok: true, value: null });
	return windowPage(app, '/context');
}

function shownRows(chip) {
	return chip.$$eval('.results .row', (rows) =>
		rows.map((row) => ({
			title: row.querySelector('.title').textContent,
			origin: row.querySelector('.origin').textContent,
			snippet: row.querySelector('.snippet')?.textContent ?? null
		}))
	);
}

describe('context chip with a frontmost window', () => {
	let app;
	const slugs = {};
	before(async () => {
		app = await startWithBases({
			PARLOOM_STANDIN_FRONT_APP: 'Mail',
			PARLOOM_STANDIN_FRONT_TITLE: 'Angebot Porto'
		});
		slugs.offer = pushNote(app.home, bases[0].url, 'Angebot Porto\nDas Angebot für die Reise nach Porto gilt bis Freitag.');
		slugs.flight = pushNote(app.home, bases[0].url, 'Flug nach Porto\nAbflug am Freitag um 7 Uhr ab Hamburg.');
		slugs.wine = pushNote(app.home, bases[1].url, 'Portwein\nZwei Flaschen aus Porto für Anna.');
		pushNote(app.home, bases[1].url, 'Einkauf\nBirnen und Äpfel');
	});
	after(async () => {
		await app?.stop();
	});

	it('searches the window’s topic in every knowledge base at once and opens a note in main', async () => {
		const chip = await openChip(app);
		await chip.waitForSelector('.results .row', { timeout: 30000 });
		assert.equal(await chip.$eval('input', (field) => field.value), 'Mail — Angebot Porto');
		const rows = await shownRows(chip);
		assert.deepEqual(
			rows.map(({ title, origin }) => [title, origin]),
			[
				['Angebot Porto', 'Team-Brain'],
				['Flug nach Porto', 'Team-Brain'],
				['Portwein', 'Privat']
			]
		);
		assert.ok(rows.every((row) => row.snippet?.endsWith('…')), JSON.stringify(rows));
		await screenshots(chip, 'context-chip');

		// Copy all writes the clipboard (the label says so only after the write succeeded); reading
		// it stays refused.
		await chip.click('footer button');
		await chip.waitForFunction(() => document.querySelector('footer button').textContent.trim() === 'Kopiert ✓', {
			timeout: 10000,
			polling: 50
		});
		const read = await chip.evaluate(() =>
			Promise.race([
				navigator.clipboard.readText().then(
					() => 'read',
					(error) => error.name
				),
				new Promise((resolve) => setTimeout(() => resolve('no answer'), 3000))
			])
		);
		assert.equal(read, 'NotAllowedError');

		await app.page.evaluate(() => {
			window.__openNote = new Promise((resolve) => window.__parloom.listen('open-note', resolve));
		});
		const [, , wine] = await chip.$$('.results .row');
		// The chip closes on the click, sometimes before the mouse's release has been answered.
		await wine.click().catch((error) => assert.match(error.message, /Target closed/));
		assert.deepEqual(await app.page.evaluate(() => window.__openNote), {
			ref: slugs.wine,
			profile: 'privat'
		});
		await windowGone(app, '/context');
		assert.equal(await app.page.evaluate(() => document.visibilityState), 'visible');
	});
});

describe('context chip without a frontmost window', () => {
	let app;
	before(async () => {
		app = await startWithBases({});
	});
	after(async () => {
		await app?.stop();
	});

	it('asks for a topic: the hint, the focused field and no search yet', async () => {
		const chip = await openChip(app);
		await chip.waitForFunction(() => document.activeElement?.tagName === 'INPUT', {
			timeout: 10000,
			polling: 50
		});
		assert.match(await chip.$eval('.hint', (hint) => hint.textContent), /^Kein Fenstertitel erkannt/);
		assert.equal(await chip.$eval('.topic-row button', (button) => button.disabled), true);
		assert.equal(await chip.$('.empty'), null);

		await chip.keyboard.type('Porto');
		await chip.keyboard.press('Enter');
		await chip.waitForSelector('.empty', { timeout: 30000 });
		assert.equal(await chip.$eval('.empty', (line) => line.textContent), 'Keine passenden Notizen gefunden.');
	});
});
