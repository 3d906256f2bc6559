// Local AI from a fresh home: the first-run wizard installs the local GBrain with local search
// from the download stand-in, the example document is pushed, and quitting stops the search
// servers. A second run sets the GBrain up from the brain set-up sheet and declines the offer.
// Every program the application finds comes from the stand-ins or a folder of this test's own:
// the machine's node, npm and Bun stay out of reach, and no proxy variable is passed on.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	buttonLabelled,
	dataDir,
	invoke,
	logLines,
	repo,
	screenshots,
	standInTools,
	startParloom,
	storedPages,
	uiTexts,
	until
} from '../harness.mjs';

const embedPort = 8766;
const rerankPort = 8767;
const embedModel = '/gpustack/bge-m3-GGUF/resolve/main/bge-m3-Q4_K_M.gguf';

// The system programs a run may need, each linked into a folder of its own; node, npm and bun
// are not among them.
const systemTools = [
	'basename', 'bash', 'cat', 'chmod', 'cp', 'curl', 'cut', 'dirname', 'env', 'find', 'grep',
	'gzip', 'head', 'id', 'kill', 'ln', 'ls', 'mkdir', 'mktemp', 'mv', 'ps', 'python3', 'readlink',
	'rm', 'sed', 'sh', 'sha256sum', 'sleep', 'sort', 'stat', 'tail', 'tar', 'touch', 'tr', 'true',
	'uname', 'unzip', 'wc', 'which', 'xargs'
];

function ownPath(dir) {
	const bin = join(dir, 'system-bin');
	mkdirSync(bin, { recursive: true });
	for (const tool of systemTools) {
		const found = ['/usr/bin', '/bin'].map((folder) => join(folder, tool)).find(existsSync);
		if (found) symlinkSync(found, join(bin, tool));
	}
	return bin;
}

const proxyNames = ['http_proxy', 'https_proxy', 'all_proxy', 'no_proxy'].flatMap((name) => [name, name.toUpperCase()]);

// Starts the download stand-in; resolves with { host, log, stop }.
function startDownloads(dir, rules = []) {
	const portFile = join(dir, 'downloads.port');
	const log = join(dir, 'downloads.log');
	const args = [join(repo, 'stand-ins', 'downloads', 'serve.py'), '--port-file', portFile, '--log', log];
	for (const rule of rules) args.push('--rule', rule);
	const child = spawn('python3', args, { stdio: ['ignore', 'pipe', 'inherit'] });
	const exited = new Promise((r) => child.once('exit', r));
	return new Promise((resolve, reject) => {
		let out = '';
		child.once('error', reject);
		child.stdout.on('data', (d) => {
			out += d;
			if (!out.includes('\n')) return;
			resolve({
				host: `http://127.0.0.1:${out.trim()}`,
				log,
				stop: async () => {
					child.kill('SIGTERM');
					await exited;
				}
			});
		});
		exited.then((code) => reject(new Error(`serve.py ended (${code})`)));
	});
}

function environmentFor(dir, downloads) {
	const env = {
		PATH: ownPath(dir),
		PARLOOM_DOWNLOAD_HOST: downloads.host,
		PARLOOM_STANDIN_TOOL_LOG: join(dir, 'tools.log'),
		PARLOOM_STANDIN_LLAMA_LOG: join(dir, 'llama.log'),
		// The stand-in node on the tools folder makes this a Node home: GBrain comes through npm.
		PARLOOM_STANDIN_NPM_PREFIX: join(dir, 'npm-global')
	};
	for (const name of proxyNames) env[name] = undefined;
	return env;
}

const storedSettings = (home) => JSON.parse(readFileSync(join(dataDir(home), 'settings.json'), 'utf8'));

async function health(port) {
	try {
		return (await fetch(`http://127.0.0.1:${port}/health`)).status;
	} catch {
		return 0;
	}
}

// True once nothing accepts connections on the port.
function portFree(port) {
	return new Promise((resolve) => {
		const socket = connect({ port, host: '127.0.0.1' });
		socket.once('connect', () => {
			socket.destroy();
			resolve(false);
		});
		socket.once('error', () => resolve(true));
	});
}

// The button inside `scope` whose text is exactly one of `labels`.
async function button(page, scope, labels, timeout = 30000) {
	return buttonLabelled(page, scope, Array.isArray(labels) ? labels : [labels], timeout);
}

function assertNoProxies(dir) {
	for (const run of [...logLines(join(dir, 'tools.log')), ...logLines(join(dir, 'llama.log'))]) {
		const names = Object.keys(run.env ?? {}).filter((name) => proxyNames.includes(name));
		assert.deepEqual(names, [], `${run.tool ?? run.argv?.[0]} got ${names.join(', ')}`);
	}
}

// The application's PATH holds no folder with the machine's node, npm or bun.
function assertOwnPath(pid) {
	const environ = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
	const path = environ.find((entry) => entry.startsWith('PATH=')).slice(5);
	for (const folder of path.split(':')) {
		if (folder === standInTools) continue;
		for (const tool of ['node', 'npm', 'bun']) {
			assert.equal(existsSync(join(folder, tool)), false, `${folder} holds ${tool}`);
		}
	}
	for (const name of proxyNames) {
		assert.equal(environ.some((entry) => entry.startsWith(`${name}=`)), false, name);
	}
}

async function quit(app) {
	await app.page
		.evaluate(() => {
			window.__parloom.invoke('quit_app', {});
		})
		.catch(() => undefined);
	const ended = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
	assert.ok(ended, `parloom did not end after quit_app\n${app.log()}`);
}

describe('local AI from the first-run wizard', () => {
	let app;
	let dir;
	let downloads;
	before(async () => {
		dir = mkdtempSync(join(tmpdir(), 'parloom-local-ai-'));
		// The embedding model comes slowly enough to see the install's progress.
		downloads = await startDownloads(dir, [`${embedModel}=slow=120000`]);
		app = await startParloom({ readyHome: false, env: environmentFor(dir, downloads) });
	});
	after(async () => {
		await app?.stop();
		await downloads?.stop();
		rmSync(dir, { recursive: true, force: true });
	});

	it('opens on the wizard, installs the local GBrain with local search and sets it as default', async () => {
		const { page, home } = app;
		assertOwnPath(app.pid);
		await page.waitForSelector('.onboarding .step h2', { timeout: 30000 });
		assert.equal(await page.$('.segments button.active'), null);
		await screenshots(page, 'onboarding-welcome');

		await (await button(page, '.onboarding .nav', 'Weiter')).click();
		await page.waitForFunction(() => document.querySelector('.onboarding .step h2')?.textContent === 'Wo soll dein Wissen liegen?');
		await screenshots(page, 'onboarding-brain');

		await (await button(page, '.onboarding .option', uiTexts('onboarding.step2SetupOther'))).click();
		await page.waitForSelector('.onboarding .progress', { timeout: 30000 });
		await screenshots(page, 'onboarding-installing');

		const line = await page.waitForSelector('.onboarding .option .outcome', { timeout: 180000 });
		const shown = await line.evaluate((el) => ({ text: el.textContent.trim(), ok: el.classList.contains('ok-line') }));
		assert.ok(shown.ok, `${shown.text}\n${app.log()}`);
		assert.match(shown.text, /^Lokales GBrain eingerichtet.* — als Standard gesetzt\. Lokale Suche ist aktiv\.$/);
		await page.waitForFunction(() => !document.querySelector('.onboarding .progress'));
		await screenshots(page, 'onboarding-brain-done');

		const settings = storedSettings(home);
		assert.deepEqual(settings.scope_embeddings, { endpoint_id: 'local', model: '' });
		assert.deepEqual(settings.scope_reranker, { endpoint_id: 'local', model: '' });
		const profile = settings.gbrain_profiles.find((p) => p.id === settings.default_gbrain);
		const status = await invoke(page, 'local_brain_status');
		assert.ok(status.ok, status.error);
		assert.equal(status.value.initialized, true);
		assert.equal(profile.url, status.value.stdio_url);
		assert.ok(profile.url.startsWith(`stdio:${home}/`), profile.url);

		// The reranker may still be loading its model when the install answers.
		for (const port of [embedPort, rerankPort]) {
			await until(async () => (await health(port)) === 200, `the server on ${port}\n${app.log()}`, 60000);
		}
		assertNoProxies(dir);
	});

	it('pushes the example document into the stand-in knowledge base and lists it in the history', async () => {
		const { page, home } = app;
		const store = app.env.FERRYDOCK_STORE_DIR;
		const before = storedPages(store);
		await (await button(page, '.onboarding .nav', 'Weiter')).click();
		await page.waitForFunction(() => document.querySelector('.onboarding .step h2')?.textContent === 'Wie soll Parloom denken?');
		await screenshots(page, 'onboarding-ai');
		await (await button(page, '.onboarding .nav', 'Weiter')).click();
		await page.waitForFunction(() => document.querySelector('.onboarding .step h2')?.textContent === 'Probier es aus');
		await screenshots(page, 'onboarding-first-push');

		await (await button(page, '.onboarding .step', 'Beispiel ausprobieren')).click();
		await page.waitForFunction(
			() => document.querySelector('.preview-card h2')?.textContent.trim() === 'Parloom-Beispiel.md',
			{ timeout: 60000, polling: 50 }
		);
		assert.equal(storedSettings(home).onboarding_done, true);
		await (await button(page, '.session footer', uiTexts('confirm.push'))).click();
		await page.waitForSelector('.session .summary', { timeout: 60000 });

		const added = [...storedPages(store)].filter(([path]) => !before.has(path));
		assert.equal(added.length, 1, added.map(([p]) => p).join(', '));
		assert.match(added[0][1], /Projekt Atlas — Statusnotiz \(Beispiel\)/);

		await (await button(page, '.toolbar .segments', uiTexts('toolbar.history'))).click();
		await page.waitForFunction(
			() =>
				[...document.querySelectorAll('.records button.record .name')].some(
					(name) => name.textContent.trim() === 'Parloom-Beispiel.md'
				),
			{ timeout: 30000, polling: 50 }
		);
	});

	it('stops both search servers when it quits', async () => {
		await quit(app);
		await until(async () => (await portFree(embedPort)) && (await portFree(rerankPort)), 'ports 8766 and 8767 to be free', 10000);
		const left = readdirSync('/proc')
			.filter((name) => /^\d+$/.test(name))
			.filter((pid) => {
				try {
					return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(app.home);
				} catch {
					return false;
				}
			});
		assert.deepEqual(left, [], 'processes of the run are still there');
	});
});

describe('local GBrain from the brain set-up sheet', () => {
	let app;
	let dir;
	let downloads;
	before(async () => {
		dir = mkdtempSync(join(tmpdir(), 'parloom-brain-setup-'));
		downloads = await startDownloads(dir);
		app = await startParloom({
			readyHome: false,
			settings: { onboarding_done: true },
			env: environmentFor(dir, downloads)
		});
	});
	after(async () => {
		await app?.stop();
		await downloads?.stop();
		rmSync(dir, { recursive: true, force: true });
	});

	it('sets up the local GBrain, then offers local search, which the user declines', async () => {
		const { page, home } = app;
		const label = await (await page.waitForSelector('[role="dialog"]', { timeout: 30000 })).evaluate((d) =>
			d.getAttribute('aria-label')
		);
		assert.ok(uiTexts('brainSetup.ariaLabel').includes(label), label);
		const setup = `[role="dialog"][aria-label="${label}"]`;
		await screenshots(page, 'brain-setup');
		await (await button(page, setup, uiTexts('brainSetup.installIdleOther'))).click();

		const offer = '[role="dialog"][aria-label="Lokale Suche aktivieren"]';
		await page.waitForSelector(offer, { timeout: 120000 });
		assert.equal(await page.$(setup), null);
		const profile = storedSettings(home).gbrain_profiles.find((p) => p.id === storedSettings(home).default_gbrain);
		assert.ok(profile.url.startsWith('stdio:'), profile.url);
		await screenshots(page, 'local-search-offer');

		await (await button(page, offer, 'Später / nicht nötig')).click();
		await page.waitForFunction((selector) => !document.querySelector(selector), {}, offer);
		assert.equal(storedSettings(home).local_search_offer_dismissed, true);
		assertNoProxies(dir);
	});

	it('shows the local GBrain in the settings with its self-test', async () => {
		const { page } = app;
		await page.click('.toolbar .gear');
		const block = await page.waitForSelector('.local-brain-block', { timeout: 30000 });
		// In the middle of the window, clear of the page's sticky footer.
		await block.evaluate((el) => el.scrollIntoView({ block: 'center' }));
		await (await button(page, '.local-brain-block', uiTexts('settings.doctor.run'))).click();
		const line = await page.waitForSelector('.local-brain-block .doctor p.ok-line, .local-brain-block .doctor p.err-line', {
			timeout: 60000
		});
		assert.match(await line.evaluate((el) => el.textContent), /: \d+ % · /);
		await screenshots(page, 'settings-local-brain');
	});
});
