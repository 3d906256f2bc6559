import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	buttonLabelled,
	launchAgain,
	logLines,
	screenshots,
	startParloom,
	storedPages,
	uiTexts,
	until
} from '../harness.mjs';

describe('main window push', () => {
	let app;
	const logDir = mkdtempSync(join(tmpdir(), 'parloom-e2e-calls-'));
	const callLog = join(logDir, 'calls.jsonl');
	before(async () => {
		app = await startParloom({ env: { FERRYDOCK_CALL_LOG: callLog } });
	});
	after(async () => {
		await app?.stop();
		rmSync(logDir, { recursive: true, force: true });
	});

	it('queues a handed-over Markdown file, pushes it from the preview card and lists it in the history', async () => {
		const { page, home } = app;
		const store = app.env.FERRYDOCK_STORE_DIR;
		const file = join(home, 'wochenplan.md');
		const text = '# Wochenplan\n\nMontag Zahnarzt, Donnerstag Elternabend.\n';
		writeFileSync(file, text);
		const pagesBefore = storedPages(store);

		const second = await launchAgain(app, [file]);
		assert.equal(second.code, 0, second.output);

		// The page takes the file itself, shows the session and there the preview of the file.
		await page.waitForFunction(
			(name) => document.querySelector('.preview-card h2')?.textContent.trim() === name,
			{ timeout: 30000, polling: 50 },
			'wochenplan.md'
		);
		const push = await buttonLabelled(page, '.session footer', uiTexts('confirm.push'));
		await push.click();

		// The queue shows its summary once the session is done.
		await page.waitForSelector('.session .summary', { timeout: 30000 });
		const added = [...storedPages(store)].filter(([path]) => !pagesBefore.has(path));
		assert.equal(added.length, 1, `new pages: ${added.map(([p]) => p).join(', ')}`);
		const [[path, stored]] = added;
		assert.match(path, /\/wochenplan\.md$/);
		assert.ok(stored.endsWith(`---\n${text}`), stored);

		const history = await buttonLabelled(page, '.toolbar .segments', uiTexts('toolbar.history'));
		await history.click();
		const row = await page.waitForFunction(
			(name) =>
				[...document.querySelectorAll('.records button.record')].find(
					(record) => record.querySelector('.name')?.textContent.trim() === name
				),
			{ timeout: 30000, polling: 50 },
			'wochenplan.md'
		);
		const shown = await row.evaluate((record) => ({
			detail: record.querySelector('.detail').textContent.trim(),
			pill: record.querySelector('.pill').className,
			status: record.querySelector('.pill').textContent.trim()
		}));
		assert.match(shown.detail, /^wochenplan\b/);
		assert.match(shown.pill, /\bok\b/);
		assert.ok(uiTexts('status.pushed').includes(shown.status), shown.status);

		await screenshots(page, 'main-after-push');
	});

	it('reads nothing of a push link’s file before the user asks for its preview on a card naming it', async () => {
		const { page, home } = app;
		const folder = join(home, 'Unterlagen');
		mkdirSync(folder);
		const file = join(folder, 'vertrag.md');
		writeFileSync(file, '# Vertrag\n\nNur für mich.\n');
		const runsOf = (path) => logLines(callLog).filter((run) => run.argv.includes(path));

		const second = await launchAgain(app, [`parloom://push?path=${encodeURIComponent(file)}`]);
		assert.equal(second.code, 0, second.output);
		const card = await page.waitForSelector('.session .link-card', { timeout: 30000 });
		const shown = await card.evaluate((c) => c.textContent);
		assert.ok(shown.includes('vertrag.md') && shown.includes(realpathSync(folder)), shown);
		// The page polls for handed-over files every second: a few rounds in which nothing may start.
		await new Promise((r) => setTimeout(r, 3000));
		assert.deepEqual(runsOf(realpathSync(file)), []);
		await screenshots(page, 'push-link-card');

		const start = await buttonLabelled(page, '.session .link-card', uiTexts('confirm.linkStart'));
		await start.click();
		await page.waitForFunction(
			(name) => document.querySelector('.preview-card h2')?.textContent.trim() === name,
			{ timeout: 30000, polling: 50 },
			'vertrag.md'
		);
		await until(() => runsOf(realpathSync(file)).length === 1, 'one engine run for the linked file');
		const skip = await buttonLabelled(page, '.session footer', uiTexts('confirm.skip'));
		await skip.click();
		await page.waitForSelector('.session .summary', { timeout: 30000 });
	});
});
