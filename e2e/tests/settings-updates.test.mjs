import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { binary, dataDir, processesOf, screenshots, settingsSection, startParloom, uiTexts } from '../harness.mjs';

// The updates section, found by its heading in whatever language the page speaks.
const updatesSection = (page) => settingsSection(page, uiTexts('settings.updates'));

function signal(pid, name) {
	try {
		process.kill(-pid, name);
	} catch {
		try {
			process.kill(pid, name);
		} catch {
			// already gone
		}
	}
}

// The restarted Parloom has run its start-up, which starts the MCP server: its event loop runs
// and takes a SIGTERM.
async function startedUp(home) {
	for (let i = 0; i < 300; i++) {
		if (processesOf(home).some((p) => p.cmdline.includes('--mcp-serve-http'))) return true;
		await delay(100);
	}
	return false;
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

describe('the settings page’s updates section', () => {
	let app;
	before(async () => {
		app = await startParloom({
			settings: { language: 'de' },
			// The last update was meant to bring 0.80.0, but 0.72.3 still runs.
			prepareHome: (home) =>
				writeFileSync(join(dataDir(home), 'pending_update.json'), '{"expectedVersion":"0.80.0"}')
		});
	});
	after(async () => {
		await app?.stop();
	});

	it('warns that the last update did not take, and checks for a new one', async () => {
		const { page } = app;
		await (await page.waitForSelector('.toolbar .gear')).click();
		const section = await updatesSection(page);
		await page.waitForFunction(
			(root) => root.textContent.includes('Erwartet: Version 0.80.0 · Installiert: 0.72.3.'),
			{ timeout: 30000, polling: 50 },
			section
		);
		const text = await section.evaluate((e) => e.textContent);
		assert.match(text, /Das letzte Update wurde nicht richtig übernommen\./);
		assert.match(text, /Installierte Version\s*0\.72\.3/);
		assert.ok(existsSync(join(dataDir(app.home), 'pending_update.json')), 'the marker stays');

		await section.evaluate((e) => e.scrollIntoView({ block: 'center' }));
		const check = await section.$('button');
		await check.click();
		// This build's release server is not reachable from the test machine: the failure and its
		// reason show under the row, and the button is back.
		await page.waitForFunction(
			(root) =>
				root.querySelector('.ok-line, .err-line:not(.update-warning)') &&
				!root.querySelector('button').disabled,
			{ timeout: 60000, polling: 100 },
			section
		);
		const result = await section.evaluate((e) => e.querySelector('.ok-line, .err-line:not(.update-warning)').textContent);
		assert.match(result, /Parloom ist aktuell|Update-Prüfung fehlgeschlagen/);
		await section.evaluate((e) => e.scrollIntoView({ block: 'center' }));
		await screenshots(page, 'settings-updates');
	});

	it('restarts as a new process without arguments, and this one ends with 0', async () => {
		const { page, home } = app;
		const first = app.pid;
		// The window goes with the process, so the call itself never answers.
		await page.evaluate(() => void window.__parloom.service('process.relaunch', {})).catch(() => undefined);
		let started = [];
		try {
			const { code } = await app.exited;
			assert.equal(code, 0);
			// A child the new Parloom is starting shows its program and environment until it runs its
			// own: only a process whose parent is no Parloom of this home is a Parloom itself.
			let seen = [];
			for (let i = 0; i < 200 && started.length === 0; i++) {
				seen = processesOf(home, binary);
				const parlooms = new Set(seen.map((p) => p.pid));
				started = seen.filter((p) => p.pid !== first && !parlooms.has(p.parent));
				if (started.length === 0) await delay(100);
			}
			assert.equal(started.length, 1, `one new Parloom: ${JSON.stringify(seen)}`);
			assert.deepEqual(started[0].cmdline, [binary]);
			assert.ok(await startedUp(home), 'the new one runs its start-up');
		} finally {
			for (const { pid } of started) signal(pid, 'SIGTERM');
			for (let i = 0; i < 100 && processesOf(home, binary).length > 0; i++) await delay(100);
			// Whatever did not end by now, and the children of the new one, end here.
			for (const { pid } of processesOf(home)) signal(pid, 'SIGKILL');
		}
	});
});
