import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { invoke, pageOrigin, processTree, startParloom, waitForPage } from '../harness.mjs';

describe('windows', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('share the main page’s renderer process', async () => {
		const processes = processTree(app.pid).length;
		for (const [command, path] of [
			['open_quicknote_window', '/quicknote'],
			['open_meeting_window', '/meeting']
		]) {
			assert.equal((await invoke(app.page, command)).ok, true);
			const target = await app.browser.waitForTarget((t) => t.url() === `${pageOrigin}${path}`);
			await waitForPage(await target.page());
		}
		assert.equal(processTree(app.pid).length, processes);
	});
});
