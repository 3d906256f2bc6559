// Global hotkeys on a real X server: Xvfb stands in for the desktop, xdotool for the user's keys.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { pageOrigin, startParloom, startXvfb } from '../harness.mjs';

const run = promisify(execFile);

describe('global hotkeys under X11', () => {
	let xvfb;
	let app;
	before(async () => {
		xvfb = await startXvfb();
		app = await startParloom({ env: { QT_QPA_PLATFORM: 'xcb', DISPLAY: xvfb.display } });
	});
	after(async () => {
		await app?.stop();
		await xvfb?.stop();
	});

	it('opens the quick note on Alt+N', async () => {
		const quicknote = (t) => t.url() === `${pageOrigin}/quicknote`;
		assert.equal(app.browser.targets().some(quicknote), false);
		await run('xdotool', ['key', 'alt+n'], { env: { ...process.env, DISPLAY: xvfb.display } });
		const target = await app.browser.waitForTarget(quicknote, { timeout: 30000 });
		assert.ok(target);
	});
});
