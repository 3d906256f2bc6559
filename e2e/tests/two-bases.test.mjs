// The main window and the meeting page with two knowledge bases of the stand-in engine, "Team" and
// "Privat", each holding a page "Projekt Atlas": where the base tells two rows apart, where a
// control chooses between bases, and where a base goes away under an open meeting.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	atSize,
	buttonLabelled,
	changeSettings,
	invoke,
	runEngine,
	screenshots,
	startParloom,
	uiTexts,
	windowPage
} from '../harness.mjs';

const team = { id: 'team', name: 'Team', url: 'https://team.brain.example' };
const privat = { id: 'privat', name: 'Privat', url: 'https://privat.brain.example' };

// The bases as the settings page writes them, beside the profile the home starts with.
async function useBases(page, bases, extra = {}) {
	await changeSettings(page, (current) => ({
		...current,
		...extra,
		gbrain_profiles: bases.map((base) => ({ ...current.gbrain_profiles[0], ...base })),
		default_gbrain: bases[0].id
	}));
}

async function toolbar(page, key) {
	await (await buttonLabelled(page, '.toolbar .segments', uiTexts(key))).click();
}

// The first element under `selector` whose trimmed text is `text`, once it is there.
async function byText(page, selector, text) {
	const handle = await page.waitForFunction(
		(s, wanted) => [...document.querySelectorAll(s)].find((element) => element.textContent.trim() === wanted),
		{ timeout: 30000, polling: 50 },
		selector,
		text
	);
	return handle.asElement();
}

const activeText = (page) =>
	page.evaluate(() => {
		const active = document.activeElement;
		return active ? `${active.tagName.toLowerCase()} ${active.getAttribute('aria-label') ?? active.textContent.trim()}` : '';
	});

describe('two knowledge bases in the main window', () => {
	let app;
	let page;
	before(async () => {
		app = await startParloom({ settings: { language: 'de' } });
		page = app.page;
		await useBases(page, [team, privat]);
		for (const base of [team, privat]) {
			runEngine(app.home, base.url, ['--push-text', '--type', 'project'], `Projekt Atlas\n\nDer Plan von ${base.name}.`);
		}
		const file = join(app.home, 'wochenplan.md');
		writeFileSync(file, '# Wochenplan\n\nMontag Zahnarzt.\n');
		const started = await invoke(page, 'start_auto_session', { files: [file] });
		assert.ok(started.ok, started.error);
		await page.waitForFunction(
			async () => (await window.__parloom.invoke('get_history', {})).some((row) => row.status === 'ok'),
			{ timeout: 60000, polling: 250 }
		);
		// The page reads its bases and its language as it loads.
		await page.reload();
		await page.waitForSelector('.toolbar', { timeout: 30000 });
	});
	after(async () => {
		await app?.stop();
	});

	it('names the choice of base on the overview and every control of the history', async () => {
		await toolbar(page, 'toolbar.history');
		await page.waitForSelector('.history .head input[type=search]', { timeout: 30000 });
		await screenshots(page, 'history-two-bases');
		await toolbar(page, 'toolbar.overview');
		const choice = await page.waitForSelector('.panel.think .controls select', { timeout: 30000 });
		const options = await choice.evaluate((select) => [...select.options].map((option) => option.textContent.trim()));
		assert.deepEqual(options, ['Alle Brains (Verbund)', 'Team', 'Privat']);
		await page.waitForFunction(() => !document.querySelector('.brain-status .pending'), { timeout: 30000 });
		await page.waitForSelector('.dashboard .fleet', { timeout: 30000 });
		await screenshots(page, 'overview-two-bases');
	});

	it('keeps the base of each "Projekt Atlas" readable in all brains at every width the window allows', async () => {
		await toolbar(page, 'toolbar.brain');
		await (await byText(page, '.side-item', 'Alle Brains (Verbund)')).click();
		await page.waitForFunction(() => document.querySelectorAll('.brain .row .origin').length === 3, {
			timeout: 30000,
			polling: 50
		});
		for (const width of [640, 700, 1000]) {
			await atSize(page, { width }, async () => {
				const badges = await page.$$eval('.brain .row', (rows) =>
					rows.map((row) => {
						const badge = row.querySelector('.origin');
						const cell = badge.closest('td').getBoundingClientRect();
						const box = badge.getBoundingClientRect();
						return {
							title: row.querySelector('.title').textContent.trim(),
							base: badge.textContent.trim(),
							cut: badge.scrollWidth > badge.clientWidth || box.right > cell.right
						};
					})
				);
				const atlas = badges.filter((row) => row.title === 'Projekt Atlas');
				assert.deepEqual(atlas.map((row) => row.base).sort(), ['Privat', 'Team'], `${width} px`);
				assert.deepEqual(badges.filter((row) => row.cut), [], `${width} px: a base badge is cut`);
				if (width === 700) await screenshots(page, 'brain-all-bases-700');
			});
		}
	});

	// A keyboard user answers the question and goes on where they were: in the field they typed
	// in, or on the button that opened the editor once it has gone.
	it('gives the focus back after the unsaved-changes question of the editor', async () => {
		await (await byText(page, '.side-item', 'Team')).click();
		await (await byText(page, '.brain .row .title', 'Projekt Atlas')).click();
		await page.waitForSelector('.page-pane .markdown p', { timeout: 30000 });
		for (const [answer, focus] of [
			['common.stay', 'textarea Inhalt (Markdown)'],
			['common.discard', 'button Bearbeiten'],
			['common.save', 'button Bearbeiten']
		]) {
			if (!(await page.$('[role=dialog] textarea'))) {
				const edit = await buttonLabelled(page, '.page-pane .actions', ['Bearbeiten']);
				await edit.focus();
				await page.keyboard.press('Enter');
			}
			const body = await page.waitForSelector('[role=dialog] textarea', { timeout: 30000 });
			await body.focus();
			await page.keyboard.press('End');
			await page.keyboard.type(' Noch ein Satz.');
			await page.keyboard.press('Escape');
			const question = await page.waitForSelector('.sheet[aria-label="Deine Änderungen sind noch nicht gespeichert."]', {
				timeout: 30000
			});
			if (answer === 'common.stay') await screenshots(page, 'brain-editor-unsaved-question');
			await (await buttonLabelled(page, '.sheet[aria-label="Deine Änderungen sind noch nicht gespeichert."]', uiTexts(answer))).click();
			await page.waitForFunction((q) => !q.isConnected, { timeout: 30000 }, question);
			if (answer === 'common.save') await page.waitForFunction(() => !document.querySelector('[role=dialog]'), { timeout: 30000 });
			await page.waitForFunction(
				(wanted) => {
					const active = document.activeElement;
					return active && `${active.tagName.toLowerCase()} ${active.getAttribute('aria-label') ?? active.textContent.trim()}` === wanted;
				},
				{ timeout: 30000, polling: 50 },
				focus
			).catch(async () => assert.fail(`after ${answer} the focus is on "${await activeText(page)}", not on "${focus}"`));
		}
	});
});

describe('a meeting whose knowledge base is removed while it is open', () => {
	// A base made on the settings page is known to the backend by a UUID only.
	const kunden = { id: '3f0c9a7e-2b41-4d6e-9c3a-5e1f8d2b7a90', name: 'Kunden', url: 'https://kunden.brain.example' };
	let app;
	before(async () => {
		app = await startParloom({ settings: { language: 'fr' } });
		await useBases(app.page, [kunden, team]);
	});
	after(async () => {
		await app?.stop();
	});

	it('refuses it in the window\'s language, naming the base as the user knows it', async () => {
		assert.deepEqual(await invoke(app.page, 'open_meeting_window'), { ok: true, value: null });
		const page = await windowPage(app, '/meeting');
		await page.waitForSelector('textarea.notes', { timeout: 30000 });
		await page.focus('textarea.notes');
		await page.keyboard.type('Angebot bis Freitag.');
		await page.waitForFunction(
			(id) => JSON.parse(localStorage.getItem('parloom-meeting-draft') ?? '{}').gbrain === id,
			{ timeout: 10000, polling: 50 },
			kunden.id
		);
		await changeSettings(app.page, (current) => ({
			...current,
			gbrain_profiles: current.gbrain_profiles.filter((profile) => profile.id !== kunden.id),
			default_gbrain: team.id
		}));
		await page.keyboard.down('Control');
		await page.keyboard.press('Enter');
		await page.keyboard.up('Control');
		const alert = await page.waitForSelector('.page-error[role=alert]', { timeout: 30000 });
		assert.equal(await alert.evaluate((p) => p.textContent.trim()), 'Le brain « Kunden » de ce rendez-vous a été supprimé.');
		await screenshots(page, 'meeting-base-removed-fr');
		assert.ok(!(await page.evaluate(() => document.body.textContent)).includes(kunden.id), 'the base\'s id is shown');
	});
});
