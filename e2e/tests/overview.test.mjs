import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buttonLabelled, invoke, repo, screenshots, startParloom, uiTexts } from '../harness.mjs';

const dataDir = (home) => join(home, 'Library', 'Application Support', 'de.halvard.parloom');

const notes = [
	['reise.md', '# Reise nach Porto\n\nFlug am Freitag, Hotel am Douro.\n'],
	['budget.md', '# Budget\n\nMarketing bekommt zwanzig Prozent mehr.\n'],
	['budget-neu.md', '# Budget\n\nMarketing bekommt zehn Prozent weniger.\n'],
	['anna.md', '# Anna Berg\n\nLeitet das Team Nord und spricht Portugiesisch.\n'],
	['garten.md', '# Garten\n\nTomaten im Mai pflanzen, Beet am Zaun.\n'],
	['auto.md', '# Auto\n\nInspektion im Herbst, Winterreifen bestellen.\n']
];

async function switchTo(page, key) {
	const button = await buttonLabelled(page, '.toolbar .segments', uiTexts(key));
	await button.click();
}

// The overview as a user sees it after coming back to it: everything reloaded.
async function showOverview(page) {
	await switchTo(page, 'toolbar.history');
	await switchTo(page, 'toolbar.overview');
	await page.waitForSelector('.dashboard .panel.think', { timeout: 30000 });
}

async function typeInto(page, selector, text) {
	await page.click(selector);
	await page.type(selector, text);
}

describe('overview', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('greets an empty home, then answers from pushed notes with source chips', async () => {
		const { page, home } = app;
		await page.waitForSelector('.dashboard .welcome', { timeout: 30000 });
		assert.equal(await page.$('.dashboard .stats'), null);
		await page.waitForFunction(() => !document.querySelector('.brain-status .pending'), { timeout: 30000 });
		await screenshots(page, 'overview-empty');

		const files = notes.map(([name, text]) => {
			const file = join(home, name);
			writeFileSync(file, text);
			return file;
		});
		const started = await invoke(page, 'start_auto_session', { files });
		assert.ok(started.ok, started.error);
		await page.waitForFunction(
			async (count) => {
				const rows = await window.__parloom.invoke('get_history', {});
				return rows.filter((row) => row.status === 'ok').length >= count;
			},
			{ timeout: 60000, polling: 250 },
			notes.length
		);

		await showOverview(page);
		await page.waitForSelector('.dashboard .stats', { timeout: 30000 });
		// The two budget notes disagree.
		await page.waitForSelector('.dashboard .cx-list li', { timeout: 30000 });
		await typeInto(page, '.panel.think textarea', 'Wann geht der Flug nach Porto?');
		const ask = await buttonLabelled(page, '.panel.think .controls', uiTexts('dashboard.ask'));
		await ask.click();
		await page.waitForSelector('.panel.think .turn .sources .cite-chip', { timeout: 60000 });
		const chips = await page.$$eval('.panel.think .turn .sources .cite-chip', (nodes) =>
			nodes.map((node) => node.textContent.trim())
		);
		assert.ok(chips.includes('reise-nach-porto'), chips.join(', '));
		await page.waitForFunction(() => !document.querySelector('.brain-status .pending'), { timeout: 30000 });
		await screenshots(page, 'overview-filled');
	});

	it('offers five example questions once the first start is long ago, and is done then', async () => {
		const { page, home } = app;
		writeFileSync(join(dataDir(home), 'aha-first-seen'), '2000-01-01');
		await showOverview(page);
		await page.waitForSelector('.aha-card', { timeout: 30000 });
		const show = await buttonLabelled(page, '.aha-card', uiTexts('aha.show'));
		await show.click();
		await page.waitForFunction(() => document.querySelectorAll('.aha-card .questions button').length === 5, {
			timeout: 60000,
			polling: 100
		});
		await page.waitForFunction(
			() => window.__parloom.invoke('aha_status', {}).then((status) => status.eligible === false),
			{ timeout: 10000, polling: 100 }
		);
		assert.ok(existsSync(join(dataDir(home), 'aha-done')));
		await screenshots(page, 'overview-aha');

		// A click asks the question in the ask box.
		const first = await page.$('.aha-card .questions button');
		const question = await first.evaluate((node) => node.textContent.trim());
		await first.click();
		await page.waitForFunction(
			(q) => [...document.querySelectorAll('.panel.think .turn .question')].some((n) => n.textContent.includes(q)),
			{ timeout: 60000, polling: 100 },
			question
		);
		await showOverview(page);
		assert.equal(await page.$('.aha-card'), null);
	});

	it('closes knowledge gaps with Quality Boost', async () => {
		const { page } = app;
		await showOverview(page);
		await typeInto(page, '.panel.think textarea', 'Xylophonkonzert Zebrastreifen');
		const ask = await buttonLabelled(page, '.panel.think .controls', uiTexts('dashboard.ask'));
		await ask.click();
		const gaps = await buttonLabelled(page, '.panel.think .gaps', uiTexts('dashboard.closeGaps'), 60000);
		await gaps.click();
		await page.waitForSelector('.sheet .plans', { timeout: 10000 });
		await screenshots(page, 'overview-quality-boost');
		const plan = await buttonLabelled(page, '.sheet .plans', uiTexts('quality.minutes').map((t) => t.replace('{n}', '5')));
		await plan.click();
		await page.waitForSelector('.sheet textarea', { timeout: 60000 });
		await typeInto(page, '.sheet textarea', 'Das Konzert ist im Juni.');
		const save = await buttonLabelled(page, '.sheet footer', uiTexts('quality.finishSave'));
		await save.click();
		await page.waitForFunction(
			(titles) => {
				const heading = document.querySelector('.sheet h3')?.textContent.trim() ?? '';
				return titles.some((title) => heading === title.replace('{n}', '1'));
			},
			{ timeout: 60000, polling: 100 },
			uiTexts('quality.doneTitle')
		);
		const done = await buttonLabelled(page, '.sheet footer', uiTexts('quality.close'));
		await done.click();
	});

	it('writes a draft and exports it as a Word document into Downloads', async () => {
		const { page, home } = app;
		await showOverview(page);
		const open = await buttonLabelled(page, '.quick-actions', uiTexts('draft.action'));
		await open.click();
		await page.waitForSelector('.sheet select', { timeout: 10000 });
		await page.select('.sheet select', 'builtin:statusbericht');
		await typeInto(page, '.sheet textarea', 'Statusbericht Budget für Marketing');
		const create = await buttonLabelled(page, '.sheet .actions', uiTexts('draft.create'));
		await create.click();
		await page.waitForSelector('.sheet .preview .markdown', { timeout: 60000 });
		await screenshots(page, 'overview-drafts');
		const docx = await buttonLabelled(page, '.sheet footer', uiTexts('draft.exportDocx'));
		await docx.click();
		// Where no file manager can show the file (as on the offscreen platform), a note names it.
		const outcome = await page.waitForSelector('.sheet footer :is(.ok, .export-note)', { timeout: 60000 });
		const downloads = join(home, 'Downloads');
		const written = readdirSync(downloads).filter((name) => name.endsWith('.docx'));
		assert.equal(written.length, 1, written.join(', '));
		assert.match(written[0], /^parloom-entwurf-(Statusbericht|Status report)-\d+\.docx$/);
		const note = await outcome.evaluate((line) => (line.classList.contains('export-note') ? line.textContent : null));
		if (note !== null) assert.ok(note.includes(join(downloads, written[0])), note);
	});

	it('runs the dream cycle of the local GBrain and remembers only a real run', async () => {
		const { page, home } = app;
		// The ready home's GBrain goes first, so the run starts without one.
		rmSync(join(home, '.bun'), { recursive: true, force: true });
		assert.equal((await invoke(page, 'run_dream', { dryRun: true })).error, 'Kein lokales GBrain gefunden.');
		const bin = join(home, '.bun', 'bin');
		mkdirSync(bin, { recursive: true });
		for (const tool of ['bun', 'gbrain']) symlinkSync(join(repo, 'stand-ins', 'bin', tool), join(bin, tool));
		const dry = await invoke(page, 'run_dream', { dryRun: true });
		assert.ok(dry.ok, dry.error);
		assert.equal(dry.value.split('\n').length, 5);
		assert.equal((await invoke(page, 'dream_status', {})).value.last_run, null);
		const real = await invoke(page, 'run_dream', { dryRun: false });
		assert.ok(real.ok, real.error);
		const status = (await invoke(page, 'dream_status', {})).value;
		assert.deepEqual(Object.keys(status), ['available', 'enabled', 'last_run']);
		assert.equal(status.available, true);
		assert.equal(String(status.last_run), readFileSync(join(dataDir(home), 'dream-last-run'), 'utf8'));
	});
});
