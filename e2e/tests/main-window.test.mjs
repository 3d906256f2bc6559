import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	invoke,
	logLines,
	screenshots,
	startParloom,
	until,
	waitForPage
} from '../harness.mjs';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function service(page, name, args = {}) {
	return page.evaluate(
		(n, a) =>
			window.__parloom.service(n, a).then(
				(value) => ({ ok: true, value }),
				(error) => ({ ok: false, error })
			),
		name,
		args
	);
}

describe('main window', () => {
	let app;
	const pageErrors = [];
	before(async () => {
		app = await startParloom();
		app.page.on('pageerror', (error) => pageErrors.push(error.message));
		// The window opened the page by its file name; the frame renders once the router has it.
		await app.page.waitForSelector('.toolbar .segments button', { timeout: 30000 });
	});
	after(async () => {
		await app?.stop();
	});

	it('renders its frame: toolbar, segments, body and footer, with the theme and platform', async () => {
		const frame = await app.page.evaluate(() => {
			const toolbar = document.querySelector('.toolbar');
			const brandIcon = document.querySelector('.brand img');
			const footer = document.querySelector('.app-footer img');
			return {
				lang: document.documentElement.lang,
				webviewLanguage: navigator.language,
				title: document.title,
				platform: document.body.dataset.platform,
				background: getComputedStyle(document.body).backgroundColor,
				toolbarHeight: toolbar?.getBoundingClientRect().height,
				brand: document.querySelector('.brand')?.textContent?.trim(),
				segments: [...document.querySelectorAll('.segments button')].map((b) => b.textContent.trim()),
				sessionDisabled: [...document.querySelectorAll('.segments button')].at(-1)?.disabled,
				overviewActive: document.querySelector('.segments button')?.classList.contains('active'),
				hasBody: document.querySelector('main.body section') !== null,
				iconLoaded: brandIcon?.complete && brandIcon.naturalWidth > 0,
				footerLoaded: footer?.complete && footer.naturalWidth > 0,
				footerAlt: footer?.getAttribute('alt') ?? ''
			};
		});
		// The settings leave the language to the system: the page speaks the web engine's, and its root
		// element says which.
		const detected = frame.webviewLanguage.slice(0, 2).toLowerCase();
		assert.equal(frame.lang, ['de', 'en', 'fr', 'it', 'es'].includes(detected) ? detected : 'en');
		assert.equal(frame.title, 'Parloom');
		assert.equal(frame.platform, 'linux');
		// The light theme's --bg, lowered from oklch for this engine.
		assert.notEqual(frame.background, 'rgba(0, 0, 0, 0)');
		assert.equal(frame.toolbarHeight, 52);
		assert.equal(frame.brand, 'Parloom');
		// Overview, history, brain, chat, current push: brain and chat read the same in every language.
		assert.equal(frame.segments.length, 5);
		assert.deepEqual(frame.segments.slice(2, 4), ['Brain', 'Chat']);
		assert.equal(frame.overviewActive, true, 'the window opens on the overview');
		assert.equal(frame.sessionDisabled, true, 'the current push has nothing to show yet');
		assert.equal(frame.hasBody, true);
		assert.equal(frame.iconLoaded, true);
		assert.equal(frame.footerLoaded, true);
		assert.notEqual(frame.footerAlt, '');
		assert.deepEqual(pageErrors, []);
	});

	it('opens and closes the shortcuts sheet from the keyboard', async () => {
		const { page } = app;
		const sheetShown = () => page.evaluate(() => document.querySelector('[role="dialog"]') !== null);
		await page.keyboard.down('Control');
		await page.keyboard.press('/');
		await page.keyboard.up('Control');
		await page.waitForSelector('[role="dialog"] kbd');
		assert.equal(
			await page.evaluate(() => document.querySelector('[role="dialog"] kbd')?.textContent),
			'Alt N'
		);
		await screenshots(page, 'shortcuts-sheet');
		await page.keyboard.press('Escape');
		await delay(100);
		assert.equal(await sheetShown(), false);
	});

	it('never lets a link of the page replace it', async () => {
		const { page } = app;
		const before = page.url();
		await page.evaluate(() => {
			for (const href of ['https://example.com/', 'http://example.com/', 'file:///etc/passwd']) {
				const link = document.createElement('a');
				link.href = href;
				link.textContent = href;
				document.body.append(link);
				link.click();
				link.remove();
			}
		});
		// A refused navigation leaves no trace to wait for, so watch the page for a while.
		for (let i = 0; i < 10; i++) {
			await delay(100);
			assert.equal(await page.evaluate(() => window.location.href), before);
		}
		assert.equal(await page.evaluate(() => document.querySelector('.toolbar') !== null), true);
	});

	it('refuses to open anything but an https address', async () => {
		for (const url of [
			'http://example.com/',
			'file:///etc/passwd',
			'javascript:alert(1)',
			'app://localhost/',
			'/quicknote',
			'https://'
		]) {
			assert.deepEqual(await service(app.page, 'opener.openUrl', { url }), {
				ok: false,
				error: `Nur https-Adressen können geöffnet werden: ${url}`
			});
		}
	});

	it('keeps page services apart from the command table', async () => {
		assert.deepEqual(await service(app.page, 'no.such.service'), {
			ok: false,
			error: 'Service no.such.service not found'
		});
		assert.deepEqual(await invoke(app.page, 'opener.openUrl', { url: 'https://example.com/' }), {
			ok: false,
			error: 'Command opener.openUrl not found'
		});
	});

	it('sends an event to one window, but never one of the shell’s own', async () => {
		const { page } = app;
		const received = await page.evaluate(async () => {
			const seen = [];
			await window.__parloom.listen('probe-event', (payload) => seen.push(payload));
			await window.__parloom.service('window.emitTo', {
				label: 'main',
				event: 'probe-event',
				payload: { ref: 'anna' }
			});
			await window.__parloom.service('window.emitTo', {
				label: 'nowhere',
				event: 'probe-event',
				payload: { ref: 'lost' }
			});
			await new Promise((resolve) => setTimeout(resolve, 200));
			return seen;
		});
		assert.deepEqual(received, [{ ref: 'anna' }]);
		assert.deepEqual(
			await service(page, 'window.emitTo', {
				label: 'main',
				event: 'parloom://file-drop',
				payload: { type: 'drop', paths: ['/etc/passwd'] }
			}),
			{ ok: false, error: 'Ereignis parloom://file-drop kann nicht gesendet werden' }
		);
		await waitForPage(page);
	});
});

describe('the desktop opener', () => {
	let app;
	let dir;
	let callLog;
	before(async () => {
		dir = mkdtempSync(join(tmpdir(), 'parloom-opener-'));
		callLog = join(dir, 'tools.log');
		// The harness's opener notes how it was started, found on the PATH as the desktop's own is.
		app = await startParloom({ env: { PARLOOM_STANDIN_TOOL_LOG: callLog } });
	});
	after(async () => {
		await app?.stop();
		rmSync(dir, { recursive: true, force: true });
	});

	it('gets an address, a link and the folders to reveal, with nothing open but its three streams', async () => {
		const folder = join(dir, 'exports');
		mkdirSync(folder);
		writeFileSync(join(folder, 'a.md'), '# A\n');
		assert.deepEqual(await service(app.page, 'opener.openUrl', { url: 'https://example.com/a?b=c' }), {
			ok: true,
			value: null
		});
		assert.deepEqual(
			await service(app.page, 'opener.reveal', { paths: [join(folder, 'a.md'), join(folder, 'b.md')] }),
			{ ok: false, error: `Pfad nicht gefunden: ${join(folder, 'b.md')}` }
		);
		assert.deepEqual(await service(app.page, 'opener.reveal', { paths: [folder, join(folder, 'a.md')] }), {
			ok: true,
			value: null
		});
		await app.page.evaluate(() => {
			const link = document.createElement('a');
			link.href = 'https://example.com/linked';
			document.body.append(link);
			link.click();
			link.remove();
		});
		const opened = () => logLines(callLog).filter((call) => call.tool === 'xdg-open');
		await until(() => opened().length === 4, () => `four openers: ${JSON.stringify(opened())}`);
		const calls = opened();
		assert.deepEqual(
			calls.map((call) => call.argv).sort(),
			[['https://example.com/a?b=c'], ['https://example.com/linked'], [dir], [folder]].sort()
		);
		for (const call of calls) assert.deepEqual(call.fds, [0, 1, 2], call.argv[0]);
		// The browser it opens may run on the same web engine: it gets the settings for it that Parloom
		// was started with, none of Parloom's own (the DevTools port, one renderer per site).
		const started = Object.fromEntries(Object.entries(app.env).filter(([name]) => name.startsWith('QTWEBENGINE_')));
		for (const call of calls) assert.deepEqual(call.engine_env, started, call.argv[0]);
	});
});
