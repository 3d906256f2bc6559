import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchAgain, screenshots, startParloom, storedPages, uiTexts } from '../harness.mjs';

// The button inside `scope` whose own text starts with one of `labels` (a countdown may follow).
async function buttonLabelled(page, scope, labels, timeout = 30000) {
	const handle = await page.waitForFunction(
		(selector, wanted) =>
			[...document.querySelectorAll(`${selector} button`)].find((button) =>
				wanted.some((label) => button.textContent.trim().startsWith(label))
			),
		{ timeout, polling: 50 },
		scope,
		labels
	);
	return handle.asElement();
}

describe('main window push', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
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
});
