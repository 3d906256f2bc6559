import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buttonLabelled, invoke, screenshots, startParloom, uiTexts } from '../harness.mjs';

const records = 5000;

// Long enough that its answer reaches the page in several parts.
function historyText() {
	const lines = [];
	for (let i = 0; i < records; i++) {
		lines.push(
			JSON.stringify({
				aborted: false,
				chars: 600,
				content: 'n'.repeat(600),
				error: i % 10 === 3 ? 'Gbrain nicht erreichbar' : null,
				file: `/home/anna/Parloom Inbox/Notiz ${i}.md`,
				gbrain: '',
				method: 'markdown',
				name: `Notiz ${i}.md`,
				retry: null,
				slug: `notiz-${i}`,
				status: i % 10 === 3 ? 'failed' : 'ok',
				ts: 1_700_000_000_000 + i * 60_000
			})
		);
	}
	return lines.join('\n') + '\n';
}

describe('a long history in the main window', () => {
	let app;
	const pageErrors = [];
	before(async () => {
		app = await startParloom();
		app.page.on('pageerror', (error) => pageErrors.push(error.message));
		await app.page.waitForSelector('.toolbar .segments button', { timeout: 30000 });
		const dataDir = join(app.home, 'Library/Application Support/de.halvard.parloom');
		mkdirSync(dataDir, { recursive: true });
		writeFileSync(join(dataDir, 'history.jsonl'), historyText());
	});
	after(async () => {
		await app?.stop();
	});

	it('arrives whole through the bridge, newest first', async () => {
		const answer = await invoke(app.page, 'get_history');
		assert.equal(answer.ok, true);
		assert.equal(answer.value.length, records);
		assert.deepEqual(
			answer.value.slice(0, 2).map((r) => [r.id, r.name, r.has_content]),
			[
				[records - 1, `Notiz ${records - 1}.md`, true],
				[records - 2, `Notiz ${records - 2}.md`, true]
			]
		);
		assert.ok(answer.value.every((r, i) => r.id === records - 1 - i));
	});

	it('renders only the rows in view, and scrolling brings others', async () => {
		const { page } = app;
		await (await buttonLabelled(page, '.toolbar .segments', uiTexts('toolbar.history'))).click();
		await page.waitForFunction((n) => document.querySelector('.count')?.textContent?.includes(String(n)), {}, records);
		const rowsNow = () =>
			page.$$eval('button.record .name', (names) => names.map((n) => n.textContent));
		const first = await rowsNow();
		assert.equal(first[0], `Notiz ${records - 1}.md`);
		assert.ok(first.length < 60, `${first.length} rows rendered`);

		await screenshots(page, 'history-long');

		await page.evaluate(() => {
			const body = document.querySelector('main.body');
			body.scrollTop = body.scrollHeight / 2;
		});
		await page.waitForFunction(
			(n) => !document.querySelector('button.record .name')?.textContent?.startsWith(`Notiz ${n - 1}.`),
			{},
			records
		);
		const middle = await rowsNow();
		assert.ok(middle.length < 60, `${middle.length} rows rendered`);
		const numbers = middle.map((name) => Number(/\d+/.exec(name)[0]));
		assert.ok(numbers.every((n) => n > records * 0.3 && n < records * 0.7), numbers.join(' '));

		// A search looks at every record, not only the rendered ones.
		await page.type('input[type="search"]', 'notiz 12');
		await page.waitForFunction(() => /^111 /.test(document.querySelector('.count')?.textContent ?? ''));
		assert.deepEqual(pageErrors, []);
	});

	it('opens a record with its stored content and error in the detail sheet, which Escape closes', async () => {
		const { page } = app;
		const name = 'Notiz 1293.md';
		await page.waitForFunction(
			(wanted) => [...document.querySelectorAll('button.record .name')].some((n) => n.textContent === wanted),
			{},
			name
		);
		await page.evaluate((wanted) => {
			[...document.querySelectorAll('button.record')].find((b) => b.querySelector('.name')?.textContent === wanted).click();
		}, name);
		const dialog = `[role="dialog"][aria-label="${name}"]`;
		await page.waitForSelector(`${dialog} .content .markdown`, { timeout: 10000 });
		const shown = await page.$eval(dialog, (d) => ({
			error: d.querySelector('pre')?.textContent,
			content: d.querySelector('.content')?.textContent.trim()
		}));
		assert.equal(shown.error, 'Gbrain nicht erreichbar');
		assert.equal(shown.content, 'n'.repeat(600));
		await screenshots(page, 'history-detail');
		await page.keyboard.press('Escape');
		await page.waitForFunction((selector) => !document.querySelector(selector), {}, dialog);
		assert.deepEqual(pageErrors, []);
	});

	it("opens a record's menu from the keyboard, keeps the focus in it and gives it back on Escape", async () => {
		const { page } = app;
		const row = await page.waitForSelector('button.record');
		const focused = () => page.evaluate(() => {
			const at = document.activeElement;
			return { text: at?.textContent.trim(), role: at?.getAttribute('role'), inMenu: !!at?.closest('.menu') };
		});
		const rowHasFocus = () => row.evaluate((r) => r === document.activeElement);
		const openMenu = async () => {
			await row.focus();
			await page.keyboard.press('ContextMenu');
			await page.waitForSelector('[role=menu]', { timeout: 10000 });
		};
		const closed = () => page.waitForFunction(() => !document.querySelector('.menu'), { timeout: 10000 });
		// The focused control is one of these, in whichever language the page speaks.
		const isFocused = async (key) => {
			const { text, inMenu } = await focused();
			return inMenu && uiTexts(key).includes(text);
		};

		await openMenu();
		assert.equal((await focused()).role, 'menuitem');
		assert.equal(await isFocused('history.deleteFromBrain'), true);
		await screenshots(page, 'history-menu');
		for (const key of ['ArrowDown', 'Tab', 'ArrowUp']) {
			await page.keyboard.press(key);
			assert.equal((await focused()).inMenu, true, `after ${key}`);
		}
		await page.keyboard.press('Escape');
		await closed();
		assert.equal(await rowHasFocus(), true);

		// Its question, from the keyboard alone: Enter asks, the arrows and Tab go between the answers.
		await openMenu();
		await page.keyboard.press('Enter');
		await page.waitForSelector('[role=alertdialog]', { timeout: 10000 });
		assert.equal(await isFocused('common.delete'), true);
		await screenshots(page, 'history-menu-question');
		await page.keyboard.press('ArrowLeft');
		assert.equal(await isFocused('common.cancel'), true);
		await page.keyboard.press('Tab');
		assert.equal(await isFocused('common.delete'), true);
		await page.keyboard.press('Escape');
		await closed();
		assert.equal(await rowHasFocus(), true);
		assert.deepEqual(pageErrors, []);
	});
});
