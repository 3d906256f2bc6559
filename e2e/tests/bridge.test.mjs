import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invoke, logLines, pageOrigin, pushNote, startParloom, until, waitForPage } from '../harness.mjs';

describe('page bridge', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('answers generate_mcp_http_token with a fresh URL-safe token each time', async () => {
		const first = await invoke(app.page, 'generate_mcp_http_token');
		const second = await invoke(app.page, 'generate_mcp_http_token');
		for (const answer of [first, second]) {
			assert.equal(answer.ok, true, answer.error);
			assert.match(answer.value, /^[A-Za-z0-9_-]{43}$/);
		}
		assert.notEqual(first.value, second.value);
	});

	it('rejects a name that differs only in case with the error text unchanged', async () => {
		const answer = await invoke(app.page, 'Get_Settings');
		assert.deepEqual(answer, { ok: false, error: 'Command Get_Settings not found' });
	});

	it('reports the application version', async () => {
		assert.equal(await app.page.evaluate(() => window.__parloom.appVersion()), '0.72.3');
	});

	it('keeps the page on its own origin when it navigates outside', async () => {
		const { page } = app;
		const before = page.url();
		await page.evaluate(() => {
			const link = document.createElement('a');
			link.href = 'https://example.com/';
			link.textContent = 'outside';
			document.body.append(link);
			link.click();
			window.location.href = 'http://example.com/';
		});
		// A refused navigation leaves no trace to wait for, so watch the page for a while.
		for (let i = 0; i < 20; i++) {
			await new Promise((r) => setTimeout(r, 100));
			assert.equal(await page.evaluate(() => window.location.href), before);
		}
		assert.equal((await invoke(page, 'generate_mcp_http_token')).ok, true);
	});

	// Each route with an element only its page shows, and that element's text where it is fixed.
	const routes = [
		['/', 'h1', 'Parloom'],
		['/context', '.chip input', null],
		['/quicknote', '.quicknote textarea', null],
		['/meeting', '.meeting', null],
		// The ask overlay has no heading: a question field and its thread.
		['/overlay', '.overlay input', null],
		['/no/such/route', null, null]
	];
	for (const [route, selector, text] of routes) {
		it(`serves ${route} with a content security policy and the bridge`, async () => {
			const { page } = app;
			await page.goto(`${pageOrigin}${route}`);
			await waitForPage(page);
			// The root page renders its route in the client, which may end after the load.
			if (selector) await page.waitForSelector(selector, { timeout: 10000 });
			const seen = await page.evaluate(
				(wanted) => ({
					csp: document.querySelector('meta[http-equiv="content-security-policy"]')?.content ?? '',
					shown: wanted ? (document.querySelector(wanted)?.textContent ?? null) : null
				}),
				selector
			);
			assert.match(seen.csp, /default-src 'self'/);
			assert.match(seen.csp, /object-src 'none'/);
			assert.match(seen.csp, /img-src 'self' data:;/, 'no picture comes from outside');
			if (text) assert.equal(seen.shown, text);
			assert.equal((await invoke(page, 'generate_mcp_http_token')).ok, true);
		});
	}
});

// A page that loads anew numbers its requests from 1 again. What its document before asked for and
// is answered only after the reload must reach nobody: not the new document's request that got the
// same number.
describe('page bridge across a reload', () => {
	const callLog = join(mkdtempSync(join(tmpdir(), 'parloom-e2e-calls-')), 'calls.jsonl');
	const asked = 20;
	let app;
	before(async () => {
		app = await startParloom({
			env: { FERRYDOCK_SCENARIO: 'slow', FERRYDOCK_DELAY_MS: '6000', FERRYDOCK_SCENARIO_FLAGS: '--get', FERRYDOCK_CALL_LOG: callLog }
		});
	});
	after(async () => {
		await app?.stop();
	});

	it("answers each request of the new document with its own answer, never the old one's", async () => {
		const { page } = app;
		const settings = (await invoke(page, 'get_settings')).value;
		const base = settings.gbrain_profiles[0];
		const before = pushNote(app.home, base.url, 'Vor dem Neuladen\n\nDer Text der alten Seite.');
		const afterwards = pushNote(app.home, base.url, 'Nach dem Neuladen\n\nDer Text der neuen Seite.');
		const reads = (slug) => logLines(callLog).filter((call) => call.argv.includes('--get') && call.argv.includes(slug)).length;
		// The old document asks, and is reloaded while every one of its runs still takes its time.
		await page.evaluate(
			(profile, slug, count) => {
				for (let i = 0; i < count; i++) window.__parloom.invoke('brain_get_page', { profile, slug }).catch(() => {});
			},
			base.name,
			before,
			asked
		);
		await until(() => reads(before) === asked, `${asked} reads of the old document started`);
		await page.reload();
		await waitForPage(page);
		const answers = await page.evaluate(
			(profile, slug, count) =>
				Promise.all(
					Array.from({ length: count }, () =>
						window.__parloom.invoke('brain_get_page', { profile, slug }).then(String, (error) => `error: ${error}`)
					)
				),
			base.name,
			afterwards,
			asked
		);
		assert.equal(reads(afterwards), asked);
		for (const answer of answers) assert.match(answer, /Der Text der neuen Seite/);
	});
});
