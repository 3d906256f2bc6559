import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { invoke, startParloom } from '../harness.mjs';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Asks for the server's state until it runs; fails with the last state after twenty seconds.
async function running(page) {
	let last;
	for (let i = 0; i < 100; i++) {
		last = await invoke(page, 'mcp_http_status');
		assert.equal(last.ok, true, last.error);
		if (last.value.running) return last.value;
		await delay(200);
	}
	assert.fail(`the MCP server did not come up: ${JSON.stringify(last)}`);
}

// A running child is not yet a listening server: a refused connection is tried again.
async function post(url, token, body) {
	for (let i = 0; ; i++) {
		try {
			return await fetch(url, {
				method: 'POST',
				headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
				body: JSON.stringify(body)
			});
		} catch (error) {
			if (i >= 100) throw error;
			await delay(100);
		}
	}
}

describe('the MCP server over HTTP', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('starts with the application on its own port, then protected after a restart', async () => {
		const first = await running(app.page);
		assert.equal(first.url, `http://127.0.0.1:${app.mcpPort}/mcp`);
		assert.equal(first.protected, false);

		const current = await invoke(app.page, 'get_settings');
		const token = await invoke(app.page, 'generate_mcp_http_token');
		const settings = {
			...current.value,
			mcp_http_auth_enabled: true,
			mcp_http_token: token.value,
			mcp_http_token_label: 'E2E-Client'
		};
		assert.equal((await invoke(app.page, 'save_settings', { settings })).ok, true);
		const restarted = await invoke(app.page, 'restart_mcp_http');
		assert.equal(restarted.ok, true, restarted.error);
		const status = await running(app.page);
		assert.equal(status.protected, true);
		assert.equal(status.bind_error, null);

		assert.equal((await post(status.url, null, { jsonrpc: '2.0', id: 1, method: 'tools/list' })).status, 401);
		const answer = await post(status.url, token.value, {
			jsonrpc: '2.0',
			id: 2,
			method: 'tools/call',
			params: { name: 'search', arguments: { query: 'Kenia' } }
		});
		assert.equal(answer.status, 200);

		const log = await invoke(app.page, 'get_mcp_activity');
		assert.equal(log.ok, true, log.error);
		assert.equal(log.value.length, 1);
		assert.deepEqual(
			{ tool: log.value[0].tool, token_label: log.value[0].token_label, query: log.value[0].query, id: log.value[0].id },
			{ tool: 'search', token_label: 'E2E-Client', query: 'Kenia', id: 0 }
		);

		// Quitting ends the server with the application.
		await app.stop();
		app = null;
		await assert.rejects(fetch(status.url, { method: 'POST', body: '{}' }));
	});
});
