import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { invoke, pageOrigin, processTree, startParloom, waitForPage } from '../harness.mjs';

// The web engine's own processes: the overview's engine runs come and go beside them.
function webEngineProcesses(root) {
	return processTree(root).filter((pid) => {
		try {
			return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('QtWebEngine');
		} catch {
			return false;
		}
	}).length;
}

describe('windows', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('share the main page’s renderer process', async () => {
		const processes = webEngineProcesses(app.pid);
		assert.ok(processes > 0);
		for (const [command, path] of [
			['open_quicknote_window', '/quicknote'],
			['open_meeting_window', '/meeting']
		]) {
			assert.equal((await invoke(app.page, command)).ok, true);
			const target = await app.browser.waitForTarget((t) => t.url() === `${pageOrigin}${path}`);
			await waitForPage(await target.page());
		}
		assert.equal(webEngineProcesses(app.pid), processes);
	});
});
