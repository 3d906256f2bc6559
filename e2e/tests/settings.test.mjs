import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	contrast,
	inColourScheme,
	lookOf,
	press,
	screenshots,
	settingsSection,
	startParloom,
	uiTexts,
	unreadable
} from '../harness.mjs';

const settingsFile = (home) => join(home, 'Library/Application Support/de.halvard.parloom/settings.json');
const stored = (home) => JSON.parse(readFileSync(settingsFile(home), 'utf8'));

// The section whose heading reads the text of `key`, in whatever language the page speaks.
const section = (page, key) => settingsSection(page, uiTexts(key));

// The button inside `scope` whose text or title is one of the texts of `key` (or the text itself).
function button(page, scope, key, { enabled = false } = {}) {
	const labels = key.includes('.') ? uiTexts(key) : [key];
	return page
		.waitForFunction(
			(root, wanted, mustBeEnabled) =>
				[...root.querySelectorAll('button')].find(
					(b) =>
						(wanted.includes(b.textContent.trim()) || wanted.includes(b.title)) &&
						!(mustBeEnabled && b.disabled)
				),
			{ timeout: 30000, polling: 50 },
			scope,
			labels,
			enabled
		)
		.then((handle) => handle.asElement());
}

// Waits until `scope` holds an element matching `selector` whose text passes `test`; its text.
async function textOf(page, scope, selector, pattern) {
	const handle = await page.waitForFunction(
		(root, sel, source) =>
			[...root.querySelectorAll(sel)].find((e) => new RegExp(source).test(e.textContent)),
		{ timeout: 30000, polling: 50 },
		scope,
		selector,
		pattern.source
	);
	return handle.evaluate((e) => e.textContent.trim());
}

async function openSettings(page) {
	const gear = await page.waitForSelector('.toolbar .gear');
	await gear.click();
	await page.waitForSelector('.settings-page', { timeout: 30000 });
}

async function replaceText(page, field, text) {
	await field.click({ clickCount: 3 });
	await page.keyboard.press('Backspace');
	if (text) await field.type(text);
}

async function scrollTo(element) {
	await element.evaluate((e) => e.scrollIntoView({ block: 'start' }));
}

async function connectTeam(page, url) {
	const kb = await section(page, 'settings.gbrainEndpoints');
	const form = await page.$('.team-connect');
	if (!form) await press(await button(page, kb, 'settings.teamConnect.button'));
	const team = await page.waitForSelector('.team-connect');
	await replaceText(page, await team.$('input[type=text]'), url);
	await (await team.$('.secret-field input')).type('team-token');
	await press(await button(page, team, 'settings.teamConnect.connect', { enabled: true }));
	return team;
}

describe('settings page, engine check failing', () => {
	let app;
	before(async () => {
		app = await startParloom({ env: { FERRYDOCK_SCENARIO: 'fail', FERRYDOCK_SCENARIO_FLAGS: '--check' } });
	});
	after(async () => {
		await app?.stop();
	});

	it('a team brain whose check fails is not added', async () => {
		const { page, home } = app;
		await openSettings(page);
		const before = readFileSync(settingsFile(home), 'utf8');
		const team = await connectTeam(page, 'https://team.example.com/mcp');
		const error = await textOf(page, team, '.test-line.err', /absichtlicher Fehler bei --check/);
		assert.match(error, /^Stand-in-Engine: absichtlicher Fehler bei --check/);
		assert.equal(readFileSync(settingsFile(home), 'utf8'), before);
		assert.equal((await page.$$('.profile-card')).length, 1);
	});
});

describe('settings page', () => {
	let app;
	before(async () => {
		// The seeded settings file holds only what is named here; the rest comes from the defaults.
		app = await startParloom({ settings: { language: 'system' } });
	});
	after(async () => {
		await app?.stop();
	});

	it('opens through the gear and switches the language before it is saved', async () => {
		const { page, home } = app;
		await openSettings(page);
		assert.equal(stored(home).language, 'system');
		await screenshots(page, 'settings-top');

		const language = await section(page, 'settings.language.title');
		await (await language.$('select')).select('en');
		await page.waitForFunction(
			() => document.querySelector('.settings-page section h3')?.textContent === 'Language',
			{ timeout: 10000, polling: 50 }
		);
		assert.ok(await page.$('.toolbar .gear[title="Settings"]'), 'the toolbar speaks English too');
		assert.equal(stored(home).language, 'system', 'nothing is stored before Save');
		await press(await button(page, await page.$('.settings-footer'), 'Save'));
		await page.waitForFunction(() => document.querySelector('.settings-footer button')?.textContent.includes('Saved'));
		assert.equal(stored(home).language, 'en');
		await page.waitForFunction(
			() => document.querySelector('.settings-footer button')?.textContent.trim() === 'Save',
			{ timeout: 3500, polling: 50 }
		);
	});

	it('an emptied wait time fails the save in the footer and leaves the file as it was', async () => {
		const { page, home } = app;
		const before = readFileSync(settingsFile(home));
		const push = await section(page, 'settings.pushConfirm');
		const wait = await push.$('input[type=number]');
		await replaceText(page, wait, '');
		await press(await button(page, await page.$('.settings-footer'), 'settings.save', { enabled: true }));
		const error = await textOf(page, await page.$('.settings-footer'), '.test-result.err', /./);
		assert.match(error, /^Speichern fehlgeschlagen: \S/);
		assert.ok(readFileSync(settingsFile(home)).equals(before), 'the file is byte for byte unchanged');
		await replaceText(page, wait, '60');
	});

	it('adds a knowledge base at once, tests one and connects a team brain', async () => {
		const { page, home } = app;
		const kb = await section(page, 'settings.gbrainEndpoints');
		await press(await button(page, kb, 'settings.addGbrain'));
		for (let i = 0; i < 100 && stored(home).gbrain_profiles.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
		const profiles = stored(home).gbrain_profiles;
		assert.equal(profiles.length, 2);
		assert.equal(profiles[1].name, 'Gbrain');
		assert.equal(profiles[1].auth_mode, 'api_key');

		const first = (await page.$$('.profile-card'))[0];
		await press(await button(page, first, 'settings.test', { enabled: true }));
		const line = await textOf(page, first, '.test-line.ok', /Gbrain erreichbar/);
		assert.match(line, /^Gbrain erreichbar: stdio:.* \(\d+ Seiten, Stand-in-Engine\)$/);

		const team = await connectTeam(page, 'https://team.example.com/mcp');
		await textOf(page, team, '.test-line.ok', /^✓ /);
		const names = stored(home).gbrain_profiles.map((p) => [p.name, p.url, p.token]);
		assert.deepEqual(names.at(-1), ['Team brain', 'https://team.example.com/mcp', 'team-token']);
		assert.equal(stored(home).default_gbrain, 'gbrain-default');

		const teamCard = (await page.$$('.profile-card')).at(-1);
		await press(await teamCard.$('.card-title'));
		await page.waitForSelector('.profile-card.open .secret-field');
		await scrollTo(teamCard);
		await screenshots(page, 'settings-profile');
		await press(await teamCard.$('.card-title'));
	});

	it('tests an unsaved endpoint and refuses to remove one that an assignment uses', async () => {
		const { page, home } = app;
		const endpoints = await section(page, 'endpoints.title');
		await press(await button(page, endpoints, 'endpoints.add'));
		const card = await page.waitForSelector('.endpoint-card.open');
		await (await card.$('.card-body input[type=text]')).type('Arbeit');
		await press(await button(page, card, 'settings.test', { enabled: true }));
		const line = await textOf(page, card, '.test-line', /./);
		assert.match(line, /^KI erreichbar: claude /);
		assert.deepEqual(stored(home).ai_endpoints, [], 'the endpoint was tested without being saved');
		await scrollTo(endpoints);
		await screenshots(page, 'settings-endpoints');

		const assignment = await section(page, 'scopes.title');
		const processing = await assignment.$('.scope-processing select');
		const id = await processing.evaluate((select) => select.options[0].value);
		await processing.select(id);
		await press(await button(page, card, 'endpoints.delete'));
		await textOf(page, card, '.refused', new RegExp(uiTexts('endpoints.deleteBlocked')[1].slice(0, 20)));
		assert.equal((await page.$$('.endpoint-card')).length, 1);
		await scrollTo(assignment);
		await screenshots(page, 'settings-assignment');
	});

	// Lays the control under the footer, then brings it into view as the user does.
	const intoView = {
		// Tab from the control before it, focused without scrolling the page.
		async tab(page, control) {
			await control.evaluate((target) => {
				const focusable = [...document.querySelectorAll('.settings-page :is(button, input, select, textarea)')].filter(
					(e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0
				);
				focusable[focusable.indexOf(target) - 1].focus({ preventScroll: true });
			});
			await page.keyboard.press('Tab');
			assert.ok(await control.evaluate((target) => document.activeElement === target), 'Tab reached the control');
		},
		async scrollIntoView(page, control) {
			await control.evaluate((target) => target.scrollIntoView({ block: 'nearest' }));
		}
	};

	for (const [way, bring] of Object.entries(intoView)) {
		it(`a control brought into view by ${way} lies clear of the footer`, async () => {
			const { page } = app;
			const add = await button(page, await section(page, 'endpoints.title'), 'endpoints.add');
			await add.evaluate((target) => {
				const footer = document.querySelector('.settings-footer');
				document.querySelector('.body').scrollTop +=
					target.getBoundingClientRect().top - footer.getBoundingClientRect().top + 2;
			});
			await bring(page, add);
			const [bottom, footerTop] = await add.evaluate((target) => [
				target.getBoundingClientRect().bottom,
				document.querySelector('.settings-footer').getBoundingClientRect().top
			]);
			assert.ok(bottom <= footerTop, `the control ends at ${bottom}, the footer starts at ${footerTop}`);
			if (way === 'tab') await screenshots(page, 'settings-endpoint-focused');
		});
	}

	it('disabled primary buttons, a field that auto-push turned off and switches that are off are readable in both schemes', async () => {
		const { page } = app;
		const kb = await section(page, 'settings.gbrainEndpoints');
		if (!(await page.$('.team-connect'))) await press(await button(page, kb, 'settings.teamConnect.button'));
		const connect = await button(page, await page.waitForSelector('.team-connect'), 'settings.teamConnect.connect');
		assert.ok(await connect.evaluate((b) => b.disabled && b.classList.contains('primary')));
		const pushConfirm = await section(page, 'settings.pushConfirm');
		const autoPush = await pushConfirm.$('input.switch');
		assert.ok(await autoPush.evaluate((s) => s.checked), 'auto-push starts on');
		await press(autoPush);
		const wait = (
			await page.waitForFunction((root) => root.querySelector('input.number:disabled'), { polling: 50 }, pushConfirm)
		).asElement();
		const waitLabel = (await wait.evaluateHandle((field) => field.closest('.row').querySelector('.row-main'))).asElement();
		const off = await page.waitForSelector('.settings-page .group input.switch:not(:checked)');
		for (const scheme of ['light', 'dark']) {
			await inColourScheme(page, scheme, async () => {
				assert.equal(await unreadable(connect), '', `${scheme}: the disabled button`);
				assert.equal(await unreadable(wait), '', `${scheme}: the wait time while auto-push is off`);
				assert.equal(await unreadable(waitLabel), '', `${scheme}: the wait time's label while auto-push is off`);
				const track = await lookOf(off);
				const seen = contrast(track.background, track.behind);
				assert.ok(seen >= 3, `${scheme}: a switch that is off, ${track.background} on ${track.behind}, is ${seen.toFixed(2)}:1`);
			});
		}
		await scrollTo(pushConfirm);
		await screenshots(page, 'settings-auto-push-off');
		await press(autoPush);
	});
});

describe('settings page left with changes not saved', () => {
	let app;
	before(async () => {
		app = await startParloom({ settings: { language: 'de' } });
	});
	after(async () => {
		await app?.stop();
	});

	it('asks in its own sheet, and a discarded language change takes the stored language back', async () => {
		const { page, home } = app;
		await openSettings(page);
		const language = await section(page, 'settings.language.title');
		await (await language.$('select')).select('fr');
		const history = await button(page, await page.$('.toolbar .segments'), 'toolbar.history');
		await history.click();
		const question = await page.waitForSelector('.sheet[role=dialog]', { timeout: 30000 });
		assert.ok(uiTexts('common.unsavedQuestion').includes(await question.evaluate((d) => d.getAttribute('aria-label'))));
		// The question has the focus, its main answer first.
		assert.ok(uiTexts('common.save').includes(await page.evaluate(() => document.activeElement.textContent.trim())));
		assert.ok(await page.$('.settings-page'), 'the page with its changes is still there');
		await screenshots(page, 'settings-unsaved-question');

		await (await button(page, question, 'common.discard')).click();
		await page.waitForSelector('.history', { timeout: 30000 });
		assert.equal(await page.$('.settings-page'), null);
		const shown = await page.$eval('.toolbar .segments button.active', (b) => b.textContent.trim());
		assert.equal(shown, 'Verlauf');
		assert.equal(stored(home).language, 'de');
	});
});
