import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { invoke, press, screenshots, startParloom } from '../harness.mjs';

function mcpSection(page) {
	return page
		.waitForFunction(() => document.querySelector('.settings-page section.mcp-http'), { timeout: 30000, polling: 50 })
		.then((handle) => handle.asElement());
}

function buttonIn(page, scope, text) {
	return page
		.waitForFunction(
			(root, wanted) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === wanted && !b.disabled),
			{ timeout: 30000, polling: 50 },
			scope,
			text
		)
		.then((handle) => handle.asElement());
}

describe('the settings page’s MCP section', () => {
	let app;
	before(async () => {
		app = await startParloom({ settings: { language: 'de' } });
	});
	after(async () => {
		await app?.stop();
	});

	it('protects the server, restarts it, and shows a client’s request in the access log', async () => {
		const { page } = app;
		await (await page.waitForSelector('.toolbar .gear')).click();
		const section = await mcpSection(page);
		await press((await section.$$('input[type="checkbox"]'))[1]);
		const token = await page.waitForFunction(
			(root) => root.querySelector('input[type="password"]')?.value || null,
			{ timeout: 30000, polling: 50 },
			section
		);
		const secret = await token.jsonValue();
		assert.equal(secret.length, 43);
		await press(await buttonIn(page, section, 'Übernehmen & neu starten'));
		const url = `http://127.0.0.1:${app.mcpPort}/mcp`;
		// The restarted server, protected, once the button is back.
		await page.waitForFunction(
			(root, wanted) =>
				root.textContent.includes(wanted) &&
				root.textContent.includes('Schutz aktiv — nur mit korrektem Token erreichbar') &&
				[...root.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Übernehmen & neu starten'),
			{ timeout: 30000, polling: 100 },
			section,
			`läuft · ${url}`
		);
		await section.evaluate((e) => e.scrollIntoView({ block: 'start' }));
		await screenshots(page, 'settings-mcp');

		let answer;
		for (let i = 0; i < 100 && !answer; i++) {
			answer = await fetch(url, {
				method: 'POST',
				headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${secret}` },
				body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'search', arguments: { query: 'Porto' } } })
			}).catch(() => new Promise((r) => setTimeout(() => r(undefined), 100)));
		}
		assert.equal(answer.status, 200);
		const refused = await fetch(url, { method: 'POST', body: '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' });
		assert.equal(refused.status, 401, 'the token is required now');

		await press(await buttonIn(page, section, 'Zugriffsprotokoll ansehen'));
		await page.waitForFunction(
			() => [...document.querySelectorAll('[role="dialog"] td')].some((td) => td.textContent === 'Porto'),
			{ timeout: 30000, polling: 50 }
		);
		await screenshots(page, 'settings-mcp-log');
		assert.equal((await invoke(page, 'mcp_http_status')).value.protected, true);
	});
});
