// Quitting while work still reports back: the threads of a running session outlive the event
// loop, and must not reach what the application tears down. Run it against a sanitizer build
// (PARLOOM_BINARY=build-asan/parloom) to see every late access.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { invoke, processesOf, startParloom, until, windowPage, within } from '../harness.mjs';

// A capture session that never ends and reports progress without pause, so that its reader is
// busy reporting while the application goes down.
const endlessEngine = `import json, sys, time
files = sys.argv[2:]
def emit(event):
    sys.stdout.write(json.dumps(event) + "\\n")
    sys.stdout.flush()
emit({"event": "session_started", "files": files})
step = 0
while True:
    step += 1
    emit({"event": "progress", "file": files[0], "step": step})
    time.sleep(0.002)
`;

describe('quitting', () => {
	// At logout, or when the terminal that started it closes, the system asks with a signal: the
	// windows "main" and "meeting" only hide when they are closed, and still the application ends
	// as its quit item ends it, children and all.
	for (const name of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT']) {
		it(`ends on ${name} with the main and meeting windows shown, and its children with it`, async () => {
			const app = await startParloom();
			try {
				assert.deepEqual(await invoke(app.page, 'show_main_window'), { ok: true, value: null });
				await app.page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
				assert.deepEqual(await invoke(app.page, 'open_meeting_window'), { ok: true, value: null });
				const meeting = await windowPage(app, '/meeting');
				await meeting.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
				const serving = () => processesOf(app.home).some((p) => p.cmdline.includes('--mcp-serve-http'));
				await until(serving, () => `the MCP server's start\n${app.log()}`, 30000);

				process.kill(app.pid, name);
				const ended = await within(app.exited, 30000);
				assert.ok(ended, `parloom did not end on ${name}\n${app.log()}`);
				assert.deepEqual(ended, { code: 0, signal: null }, app.log());
				const left = () => processesOf(app.home).map((p) => p.cmdline.join(' '));
				await until(() => left().length === 0, () => `the end of ${left().join('; ')}`, 10000);
			} finally {
				await app.stop();
			}
		});
	}

	it('ends cleanly while a slow engine session keeps reporting', async () => {
		const dir = mkdtempSync(join(tmpdir(), 'parloom-quit-'));
		const script = join(dir, 'engine.py');
		writeFileSync(script, endlessEngine);
		const app = await startParloom({
			env: {
				FERRYDOCK_SCRIPT: script,
				// Only a sanitizer build reads it: late use of the event loop's stack counts too; the web
				// engine frees some of its own objects by a base type, which is not ours to report.
				ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0:detect_stack_use_after_return=1:new_delete_type_mismatch=0'
			}
		});
		try {
			const file = join(app.home, 'Notiz.md');
			writeFileSync(file, '# Notiz\n');
			await app.page.evaluate(() => {
				window.__reporting = new Promise((resolve) => {
					window.__parloom.listen('engine-event', (event) => {
						if (event.event === 'progress' && event.step >= 50) resolve();
					});
				});
			});
			const started = await invoke(app.page, 'start_session', { files: [file] });
			assert.equal(started.ok, true, JSON.stringify(started));
			await app.page.evaluate(() => window.__reporting);

			// The page goes with the application, so the quit is sent without waiting for its answer,
			// and the page may be gone before it could tell that it sent it.
			await app.page
				.evaluate(() => {
					window.__parloom.invoke('quit_app', {});
				})
				.catch((error) => assert.match(String(error), /Target closed/));
			const ended = await within(app.exited, 30000);
			assert.ok(ended, `parloom did not end after quit_app\n${app.log()}`);
			assert.deepEqual(ended, { code: 0, signal: null }, app.log());
			assert.doesNotMatch(app.log(), /AddressSanitizer|runtime error/);
		} finally {
			await app.stop();
			rmSync(dir, { recursive: true, force: true });
		}
	});
});
