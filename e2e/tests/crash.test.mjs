// Parloom whole after what breaks under it: a render process that ends, a display that goes, a
// kill that leaves no code of its own to run.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import {
	invoke,
	launchAgain,
	procStat,
	processTree,
	processesOf,
	repo,
	startParloom,
	startXvfb,
	until,
	waitForPage,
	windowPage
} from '../harness.mjs';

// A capture session that reports many steps before its push; every other run goes to the
// stand-in engine.
const progressEvents = 2000;
const manyStepsEngine = `import json, os, sys
if sys.argv[1:2] != ["--app-events"]:
    script = ${JSON.stringify(join(repo, 'stand-ins', 'engine', 'ferry_dock.py'))}
    os.execv(sys.executable, [sys.executable, script] + sys.argv[1:])
files = sys.argv[2:]
def emit(event):
    sys.stdout.write(json.dumps(event) + "\\n")
    sys.stdout.flush()
emit({"event": "session_started", "files": files})
for step in range(${progressEvents}):
    emit({"event": "progress", "file": files[0], "step": step + 1})
emit({"event": "pushed", "file": files[0], "name": os.path.basename(files[0]), "chars": 7, "slug": "viele-schritte", "method": "text"})
emit({"event": "session_done", "aborted": False})
`;

// Whether something still listens on the loopback port.
function listening(port) {
	return new Promise((resolve) => {
		const socket = connect({ host: '127.0.0.1', port });
		socket.once('connect', () => {
			socket.destroy();
			resolve(true);
		});
		socket.once('error', () => resolve(false));
	});
}

function commandLine(pid) {
	try {
		return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
	} catch {
		return [];
	}
}

// The web engine forks its render processes from the zygote that keeps their sandbox; they keep
// its command line.
function renderProcesses(app) {
	const tree = processTree(app.pid);
	const zygotes = tree.filter((pid) => {
		const args = commandLine(pid);
		return Number(procStat(pid)?.[1]) === app.pid && args.includes('--type=zygote') && !args.includes('--no-zygote-sandbox');
	});
	return tree.filter((pid) => zygotes.includes(Number(procStat(pid)?.[1])));
}

const left = (home) => processesOf(home).map((p) => `${p.pid}: ${p.cmdline.join(' ')}`);
// The watcher Parloom runs beside it, while it runs.
const watcherOf = (app) =>
	processesOf(app.home).find((p) => p.parent === app.pid && (p.cmdline[0] ?? '').endsWith('parloom-guard'))?.pid;
const mcpServing = (home) => processesOf(home).some((p) => p.cmdline.includes('--mcp-serve-http'));

// The page of the window at `url`, fetched anew: the one from before may belong to a page that
// ended.
async function currentPage(app, url) {
	const target = app.browser.targets().find((t) => t.url() === url);
	assert.ok(target, `a window shows ${url}: ${app.browser.targets().map((t) => t.url()).join(', ')}`);
	const page = await target.page();
	await waitForPage(page);
	return page;
}

describe('a crash of any part', () => {
	it('brings the pages back after their render process was killed, and every event is taken', async () => {
		const dir = mkdtempSync(join(tmpdir(), 'parloom-crash-'));
		const script = join(dir, 'engine.py');
		writeFileSync(script, manyStepsEngine);
		const app = await startParloom({ env: { FERRYDOCK_SCRIPT: script } });
		const mainUrl = app.page.url();
		try {
			assert.deepEqual(await invoke(app.page, 'open_meeting_window'), { ok: true, value: null });
			await windowPage(app, '/meeting');
			// The meeting window only hides when it is closed, as main does.
			const meeting = await windowPage(app, '/meeting');
			await meeting.evaluate(() => window.close());

			const renderers = renderProcesses(app);
			assert.ok(renderers.length > 0, 'the web engine runs its pages in a render process');
			for (const pid of renderers) process.kill(pid, 'SIGKILL');

			// A window opened afterwards runs a push whose progress goes to every window.
			const asked = await launchAgain(app, ['parloom://ask?q=Hallo']);
			assert.equal(asked.code, 0, asked.output);
			const overlay = await windowPage(app, '/overlay');
			const file = join(app.home, 'Viele Schritte.md');
			writeFileSync(file, '# Viele Schritte\n');
			const started = await invoke(overlay, 'start_session', { files: [file] });
			assert.equal(started.ok, true, JSON.stringify(started));
			const recorded = async () => {
				const history = await invoke(overlay, 'get_history');
				return history.ok && history.value.some((row) => JSON.stringify(row).includes('Viele Schritte'));
			};
			await until(recorded, () => `the push's record\n${app.log()}`, 60000);

			// Showing main again, as a start without arguments does, gives a page that answers.
			const shown = await launchAgain(app, []);
			assert.equal(shown.code, 0, shown.output);
			const main = await currentPage(app, mainUrl);
			await main.waitForFunction(() => document.visibilityState === 'visible', { timeout: 30000 });
			assert.equal((await invoke(main, 'generate_mcp_http_token')).ok, true);
		} finally {
			await app.stop();
			rmSync(dir, { recursive: true, force: true });
		}
	});

	// However Parloom ends without its own quit, what it started ends with it.
	const endings = [
		{
			what: 'the display goes away',
			display: true,
			end: (app, xvfb) => xvfb.stop()
		},
		{
			// Parloom alone, not its process group: nothing of its own runs at its end.
			what: 'it is killed',
			display: false,
			end: (app) => process.kill(app.pid, 'SIGKILL')
		},
		{
			// The watcher is started again and told every child, the question's among them.
			what: 'it is killed after its watcher was, with a question that hangs',
			display: false,
			env: { FERRYDOCK_SCENARIO: 'hang', FERRYDOCK_SCENARIO_FLAGS: '--think' },
			end: async (app) => {
				app.page
					.evaluate(() => window.__parloom.invoke('brain_think', { profile: 'team', question: 'Porto?' }))
					.catch(() => {});
				await until(() => processesOf(app.home).some((p) => p.cmdline.includes('--think')), 'the question runs', 30000);
				const first = watcherOf(app);
				assert.ok(first, `a watcher runs beside Parloom: ${left(app.home).join('; ')}`);
				process.kill(first, 'SIGKILL');
				await until(() => (watcherOf(app) ?? first) !== first, 'a new watcher', 30000);
				process.kill(app.pid, 'SIGKILL');
			}
		}
	];
	for (const { what, display, env = {}, end } of endings) {
		it(`ends its servers and every run of its home when ${what}`, async () => {
			const xvfb = display ? await startXvfb() : null;
			const app = await startParloom({ env: { ...env, ...(xvfb ? { QT_QPA_PLATFORM: 'xcb', DISPLAY: xvfb.display } : {}) } });
			try {
				await until(() => mcpServing(app.home), () => `the MCP server's start\n${app.log()}`, 30000);
				await until(() => listening(app.mcpPort), 'the MCP server listens', 30000);
				await end(app, xvfb);
				await app.exited;
				await until(async () => !(await listening(app.mcpPort)), 'the MCP port closes', 30000);
				await until(() => left(app.home).length === 0, () => `the end of ${left(app.home).join('; ')}`, 30000);
			} finally {
				await app.stop();
				await xvfb?.stop();
			}
		});
	}

	it('ends a question that hangs when it quits', async () => {
		const app = await startParloom({ env: { FERRYDOCK_SCENARIO: 'hang', FERRYDOCK_SCENARIO_FLAGS: '--think' } });
		try {
			const engineRuns = () => processesOf(app.home).filter((p) => p.cmdline.includes('--think'));
			app.page.evaluate(() => window.__parloom.invoke('brain_think', { profile: 'team', question: 'Porto?' })).catch(() => {});
			await until(() => engineRuns().length > 0, 'the question runs', 30000);
			await app.page
				.evaluate(() => {
					window.__parloom.invoke('quit_app', {});
				})
				.catch(() => {});
			await app.exited;
			await until(
				() => engineRuns().length === 0,
				() => `the end of ${engineRuns().map((p) => p.cmdline.join(' ')).join('; ')}`,
				30000
			);
		} finally {
			await app.stop();
		}
	});
});
