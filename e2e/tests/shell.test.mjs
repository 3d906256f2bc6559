import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { spawn, spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	binary,
	dataDir,
	invoke,
	launchAgain,
	logLines,
	pageTargets,
	processesOf,
	standInTools,
	startParloom,
	until,
	waitForPage,
	within,
	windowGone,
	windowPage
} from '../harness.mjs';

async function replacePage(page, path) {
	await Promise.all([page.waitForNavigation(), page.evaluate((p) => location.replace(p), path)]);
	await waitForPage(page);
}

// The files a second launch handed over, once there are any (or the command's failure).
async function handedOver(page, what) {
	let taken;
	await until(async () => {
		taken = await invoke(page, 'take_startup_files');
		return !taken.ok || taken.value.length > 0;
	}, what);
	return taken;
}

// A peer on the running instance's socket (the one its lock file names) that sends the start of a
// hand-off one byte every 1.5 s and never finishes it; `end()` closes it.
function tricklingPeer(home) {
	const socket = readFileSync(join(dataDir(home), 'instance', 'instance.lock'), 'utf8');
	const peer = createConnection(socket);
	peer.on('error', () => {});
	const bytes = Buffer.from('parloom-handoff-1\n' + 'x'.repeat(200));
	let sent = 0;
	const timer = setInterval(() => {
		if (sent < bytes.length && !peer.destroyed) peer.write(bytes.subarray(sent, ++sent));
	}, 1500);
	return {
		end() {
			clearInterval(timer);
			peer.destroy();
		}
	};
}

describe('a peer that sends its hand-off slowly', () => {
	// The bounds are generous: such a peer alone would hold a listener that hears one peer at a
	// time for minutes.
	it('holds up neither a second launch nor the end on SIGTERM', async () => {
		const app = await startParloom({ attach: false });
		const peers = [];
		try {
			peers.push(tricklingPeer(app.home));
			const file = join(app.home, 'Bericht.md');
			writeFileSync(file, '# Bericht\n');
			const second = await launchAgain(app, [file]);
			assert.equal(second.code, 0, second.output);

			peers.push(tricklingPeer(app.home));
			await new Promise((r) => setTimeout(r, 500));
			process.kill(app.pid, 'SIGTERM');
			const ended = await within(app.exited, 15000);
			assert.ok(ended, `parloom did not end on SIGTERM\n${app.log()}`);
			assert.deepEqual(ended, { code: 0, signal: null }, app.log());
		} finally {
			for (const peer of peers) peer.end();
			await app.stop();
		}
	});
});

describe('a start while the running Parloom is still ending', () => {
	// After an update's restart a start's output goes nowhere: a start that gives up waiting for
	// the instance before it to end tells the user by a banner why no Parloom comes up.
	it('tells the user by a banner when it gives up waiting, with its output going nowhere', async () => {
		const home = mkdtempSync(join(tmpdir(), 'parloom-ending-'));
		const instance = join(dataDir(home), 'instance');
		mkdirSync(instance, { recursive: true, mode: 0o700 });
		const lock = join(instance, 'instance.lock');
		// An instance on its way out: it holds the claim, and its lock file says that it is ending.
		writeFileSync(lock, 'ending', { mode: 0o600 });
		const holder = spawn('flock', [lock, 'sleep', '300'], { stdio: 'ignore', detached: true });
		const notifications = join(home, 'notifications.jsonl');
		try {
			await until(() => spawnSync('flock', ['-n', lock, 'true']).status === 1, 'the claim held');
			const start = spawn(binary, [], {
				env: {
					...process.env,
					HOME: home,
					XDG_RUNTIME_DIR: home,
					QT_QPA_PLATFORM: 'offscreen',
					PARLOOM_TOOLS_DIR: standInTools,
					PARLOOM_STANDIN_NOTIFY_LOG: notifications
				},
				stdio: 'ignore'
			});
			const exited = new Promise((r) => start.once('exit', (code, signal) => r({ code, signal })));
			const ended = await within(exited, 90000);
			if (!ended) start.kill('SIGKILL');
			assert.deepEqual(ended, { code: 1, signal: null });
			await until(() => logLines(notifications).length > 0, 'the banner', 20000);
			const [banner] = logLines(notifications);
			assert.equal(banner.title, 'Parloom');
			assert.match(banner.body, /nicht gestartet/);
			assert.match(banner.body, /noch einmal starten/);
		} finally {
			process.kill(-holder.pid, 'SIGKILL');
			for (const { pid } of processesOf(home)) process.kill(pid, 'SIGKILL');
			rmSync(home, { recursive: true, force: true });
		}
	});
});

describe('application shell', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('takes a second launch’s files into the running instance, a relative one from the launch’s own folder, and the launch ends without a window', async () => {
		const file = join(app.home, 'Bericht.md');
		writeFileSync(file, '# Bericht\n');
		const project = join(app.home, 'proj');
		mkdirSync(project);
		writeFileSync(join(project, 'notes.md'), '# Notizen\n');
		// The main page takes handed-over files itself; a page that does not lets the test take them.
		// Replacing the page keeps a history of one entry, which window.close() needs later.
		await replacePage(app.page, '/context');
		await app.page.evaluate(() => {
			window.__received = new Promise((resolve, reject) => {
				window.__parloom.listen('files-received', resolve);
				setTimeout(() => reject('no files-received'), 20000);
			});
		});
		const before = await pageTargets(app);

		const second = await launchAgain(app, [file, 'notes.md'], { cwd: project });
		assert.equal(second.code, 0, second.output);
		assert.deepEqual(await app.page.evaluate(() => window.__received), {});
		const taken = await invoke(app.page, 'take_startup_files');
		const handed = [realpathSync(file), realpathSync(join(project, 'notes.md'))];
		assert.deepEqual(taken, { ok: true, value: handed.map((path) => ({ path, from_link: false })) });
		assert.deepEqual(await invoke(app.page, 'take_startup_files'), { ok: true, value: [] });
		assert.deepEqual(await pageTargets(app), before);
		await replacePage(app.page, '/');
	});

	it('takes launches from another environment (another runtime folder, or none) into the one instance of the data folder', async () => {
		const file = join(app.home, 'Von cron.md');
		writeFileSync(file, '# Von cron\n');
		await replacePage(app.page, '/context');
		const otherRuntime = join(app.home, 'other-run');
		mkdirSync(otherRuntime, { mode: 0o700 });
		for (const XDG_RUNTIME_DIR of [otherRuntime, undefined]) {
			const second = await launchAgain(app, [file], { env: { XDG_RUNTIME_DIR } });
			assert.equal(second.code, 0, second.output);
			assert.deepEqual(await handedOver(app.page, 'the handed-over file'), {
				ok: true,
				value: [{ path: realpathSync(file), from_link: false }]
			});
		}
		await replacePage(app.page, '/');
	});

	it('hands a push link’s file over as one that waits for the user’s click', async () => {
		const file = join(app.home, 'Verlinkt.md');
		writeFileSync(file, '# Verlinkt\n');
		await replacePage(app.page, '/context');
		const second = await launchAgain(app, [`parloom://push?path=${encodeURIComponent(file)}`]);
		assert.equal(second.code, 0, second.output);
		assert.deepEqual(await handedOver(app.page, 'the linked file'), {
			ok: true,
			value: [{ path: realpathSync(file), from_link: true }]
		});
		await replacePage(app.page, '/');
	});

	it('keeps its data folder to the user alone', () => {
		assert.equal(statSync(dataDir(app.home)).mode & 0o777, 0o700);
	});

	// Without its claim a start could run beside another instance on the same data folder.
	for (const [what, block] of [
		['the claim folder is a link', (instance, home) => symlinkSync(join(home, 'elsewhere'), instance)],
		['the lock file is a link', (instance, home) => {
			mkdirSync(instance, { mode: 0o700 });
			writeFileSync(join(home, 'elsewhere', 'mine'), '');
			symlinkSync(join(home, 'elsewhere', 'mine'), join(instance, 'instance.lock'));
		}]
	]) {
		it(`ends a start that cannot claim its data folder (${what}) and says what to do`, async () => {
			const home = mkdtempSync(join(tmpdir(), 'parloom-no-claim-'));
			try {
				mkdirSync(join(home, 'elsewhere'), { mode: 0o700 });
				mkdirSync(dataDir(home), { recursive: true, mode: 0o700 });
				const instance = join(dataDir(home), 'instance');
				block(instance, home);
				const start = await launchAgain(app, [], { env: { HOME: home, XDG_RUNTIME_DIR: home } });
				assert.equal(start.code, 1, start.output);
				assert.match(start.output, /Parloom does not start/);
				assert.ok(start.output.includes(instance), start.output);
				assert.match(start.output, /Remove it/);
				assert.deepEqual(processesOf(home), []);
			} finally {
				for (const { pid } of processesOf(home)) process.kill(pid, 'SIGKILL');
				rmSync(home, { recursive: true, force: true });
			}
		});
	}

	it('hands an ask link of a second launch to the overlay, which hears it once it listens', async () => {
		const second = await launchAgain(app, ['parloom://ask?q=Hallo+Welt%21']);
		assert.equal(second.code, 0, second.output);
		// The question goes out while the page is still loading; the page asks it once it listens.
		const overlay = await windowPage(app, '/overlay');
		await overlay.waitForFunction(
			() => document.querySelector('.overlay .question')?.textContent === 'Hallo Welt!',
			{ timeout: 10000, polling: 50 }
		);
		assert.deepEqual(await invoke(app.page, 'take_startup_files'), { ok: true, value: [] });
	});

	it('keeps main alive when it is closed and brings back the same page', async () => {
		const { page } = app;
		await page.evaluate(() => {
			window.__state = 'typed but not saved';
		});
		await page.evaluate(() => window.close());
		await page.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000 });

		assert.deepEqual(await invoke(page, 'show_main_window'), { ok: true, value: null });
		await page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
		assert.equal(await page.evaluate(() => window.__state), 'typed but not saved');

		// Starting the program again from the launcher brings it back as well.
		await page.evaluate(() => window.close());
		await page.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000 });
		assert.equal((await launchAgain(app, [])).code, 0);
		await page.waitForFunction(() => document.visibilityState === 'visible', { timeout: 10000 });
		assert.equal(await page.evaluate(() => window.__state), 'typed but not saved');
	});

	it('opens the quick note and keeps a stored type when opened with a null type', async () => {
		const { page } = app;
		assert.deepEqual(await invoke(page, 'open_quicknote_window', { initialType: 'person' }), {
			ok: true,
			value: null
		});
		const quicknote = await windowPage(app, '/quicknote');
		// The page has taken its type once it shows it, so a type stored from here on waits for the
		// next page.
		await quicknote.waitForFunction(() => document.querySelector('select')?.value === 'person', {
			timeout: 10000,
			polling: 50
		});
		await invoke(page, 'open_quicknote_window', { initialType: 'person' });
		assert.deepEqual(await invoke(page, 'open_quicknote_window', { initialType: null }), {
			ok: true,
			value: null
		});
		assert.deepEqual(await invoke(quicknote, 'quicknote_take_type'), { ok: true, value: 'person' });
		assert.deepEqual(await invoke(quicknote, 'quicknote_take_type'), { ok: true, value: '' });
		assert.equal((await pageTargets(app)).filter((u) => u.endsWith('/quicknote')).length, 1);

		// Closing the quick note destroys it; the next open starts a fresh page.
		await quicknote.evaluate(() => window.close());
		await windowGone(app, '/quicknote');
	});
});
