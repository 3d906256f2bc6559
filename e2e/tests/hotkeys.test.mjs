// Global hotkeys on a real X server: Xvfb stands in for the desktop, xdotool for the user's keys.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { pageOrigin, startParloom } from '../harness.mjs';

const run = promisify(execFile);

// Starts Xvfb on a free display; resolves with { display, stop }.
function startXvfb() {
	return new Promise((resolve, reject) => {
		const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
			stdio: ['ignore', 'ignore', 'pipe', 'pipe']
		});
		let errors = '';
		xvfb.stderr.on('data', (d) => (errors += d));
		xvfb.once('error', reject);
		xvfb.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
		let number = '';
		xvfb.stdio[3].on('data', (d) => {
			number += d;
			if (!number.includes('\n')) return;
			const exited = new Promise((r) => xvfb.once('exit', r));
			resolve({
				display: `:${number.trim()}`,
				stop: async () => {
					xvfb.kill('SIGTERM');
					await exited;
				}
			});
		});
	});
}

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
