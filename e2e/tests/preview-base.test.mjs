import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buttonLabelled, changeSettings, launchAgain, screenshots, startParloom, storedPages, uiTexts } from '../harness.mjs';

const bases = [
	{ id: 'team', name: 'Team-Brain', url: 'https://team.brain.example' },
	{ id: 'privat', name: 'Privat', url: 'https://privat.brain.example' }
];

describe('a preview whose chosen base was removed', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('refuses the push, keeps waiting and pushes once another base is chosen', async () => {
		const { page, home } = app;
		const store = app.env.FERRYDOCK_STORE_DIR;
		await changeSettings(page, (current) => ({
			...current,
			language: 'de',
			gbrain_profiles: bases.map((b) => ({ ...current.gbrain_profiles[0], ...b })),
			default_gbrain: 'team'
		}));
		// The main page reads its bases when it loads.
		await page.reload();
		await page.waitForSelector('.toolbar', { timeout: 30000 });

		const file = join(home, 'wochenplan.md');
		writeFileSync(file, '# Wochenplan\n\nMontag Zahnarzt.\n');
		const pagesBefore = storedPages(store);
		const second = await launchAgain(app, [file]);
		assert.equal(second.code, 0, second.output);
		await page.waitForSelector('.preview-card .target select', { timeout: 30000 });
		const options = await page.$$eval('.preview-card .target select option', (all) => all.map((o) => o.textContent.trim()));
		assert.deepEqual(options, ['Standard (Team-Brain)', 'Privat']);

		await page.select('.preview-card .target select', 'privat');
		await changeSettings(page, (current) => ({
			...current,
			gbrain_profiles: current.gbrain_profiles.filter((p) => p.id !== 'privat')
		}));
		const push = await buttonLabelled(page, '.session footer', uiTexts('confirm.push'));
		await push.click();
		const refusal = await page.waitForSelector('.preview-card .refusal', { timeout: 30000 });
		assert.equal(await refusal.evaluate((p) => p.textContent.trim()), 'Brain-Profil nicht gefunden: privat');
		await screenshots(page, 'preview-refused-base');
		assert.equal(storedPages(store).size, pagesBefore.size, 'nothing went into another base');

		await page.select('.preview-card .target select', '');
		await push.click();
		await page.waitForSelector('.session .summary', { timeout: 30000 });
		const added = [...storedPages(store)].filter(([path]) => !pagesBefore.has(path));
		assert.equal(added.length, 1);
	});
});
