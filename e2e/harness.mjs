// Starts the real application with a throw-away home folder and drives its pages over the
// DevTools protocol. Every start is paired with a stop that ends the whole process group.
import { execFile, spawn, spawnSync } from 'node:child_process';
import {
	chmodSync,
	copyFileSync,
	existsSync,
	mkdirSync,
	mkdtempSync,
	readdirSync,
	readFileSync,
	rmSync,
	writeFileSync
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { crc32, deflateSync } from 'node:zlib';
import puppeteer from 'puppeteer-core';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
// PARLOOM_BINARY runs the tests against another build of the application (a sanitizer build).
export const binary = process.env.PARLOOM_BINARY ? resolve(process.env.PARLOOM_BINARY) : join(repo, 'build', 'parloom');
export const pageOrigin = 'app://localhost';

const running = new Set();
process.on('exit', () => {
	for (const app of running) app.kill();
});

function freePort() {
	return new Promise((resolvePort, reject) => {
		const server = createServer();
		server.once('error', reject);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => resolvePort(port));
		});
	});
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls the DevTools endpoint until it answers; fails early when the application exits.
async function waitForDevtools(port, child, timeoutMs) {
	const deadline = Date.now() + timeoutMs;
	while (Date.now() < deadline) {
		if (child.exitCode !== null || child.signalCode !== null) {
			throw new Error(`parloom exited before it was ready (${child.exitCode ?? child.signalCode})`);
		}
		try {
			const res = await fetch(`http://127.0.0.1:${port}/json/version`);
			if (res.ok) return;
		} catch {
			// not listening yet
		}
		await delay(100);
	}
	throw new Error(`parloom did not open its DevTools port within ${timeoutMs} ms`);
}

export const dataDir = (home) => join(home, 'Library', 'Application Support', 'de.halvard.parloom');

export const standInTools = join(repo, 'stand-ins', 'bin');
// An xdg-open that notes how it was started (PARLOOM_STANDIN_TOOL_LOG) and opens nothing.
export const desktopOpener = join(repo, 'tests', 'fixtures', 'opener');

// What a first run leaves behind: the wizard done and the local search offer declined.
const readySettings = { onboarding_done: true, local_search_offer_dismissed: true };

/**
 * Lays out the stand-in GBrain in `home` as the local install does: the home folder's Bun, the
 * GBrain it installs and GBrain's initialised state. Files are copies, so a test that replaces
 * one never writes into the stand-ins.
 */
export function installStandInGbrain(home) {
	const bin = join(home, '.bun', 'bin');
	mkdirSync(bin, { recursive: true });
	const bun = join(bin, 'bun');
	copyFileSync(join(standInTools, 'bun'), bun);
	chmodSync(bun, 0o755);
	const env = { HOME: home, PATH: `${standInTools}:/usr/bin:/bin`, PARLOOM_TOOLS_DIR: standInTools };
	const steps = [
		[bun, ['install', '-g', `parloom-stand-in/gbrain#${'0'.repeat(40)}`]],
		[join(bin, 'gbrain'), ['init', '--pglite', '--no-embedding']]
	];
	for (const [program, args] of steps) {
		const run = spawnSync(program, args, { env, encoding: 'utf8', timeout: 30000 });
		if (run.status !== 0) {
			throw new Error(`stand-in GBrain: ${program} ${args.join(' ')} failed: ${run.error ?? run.stderr}`);
		}
	}
}

/**
 * Starts build/parloom. Resolves with { browser, page, home, env, port, mcpPort, pid, log, exited,
 * stop }, page being the main window's page once its bridge is installed and its document has loaded, and
 * exited a promise of the application's { code, signal } when it ends. `prepareHome` gets the
 * fresh home folder before the application starts. With `attach` false nothing connects over
 * DevTools (a client costs the pages memory); the caller finds the pages on `port`. The settings
 * file is seeded with `settings` and a free port for the MCP-over-HTTP server (`mcpPort`), which is
 * on by default, so runs side by side never contend for one port; `prepareHome` gets that port as
 * `mcpPort` for a settings file of its own. Unless `readyHome` is false the home is one whose first
 * run is over (wizard done, local search declined, the stand-in GBrain installed), so the main
 * window opens on the overview with no set-up sheet over it. A variable `env` sets to undefined
 * is left out of the application's environment.
 */
export async function startParloom({
	env = {},
	settings = {},
	readyTimeoutMs = 60000,
	prepareHome,
	attach = true,
	readyHome = true,
	home: reusedHome
} = {}) {
	if (!existsSync(binary)) throw new Error(`${binary} is missing: build the application first`);
	// A restart runs in the home of the run before, which its `stop({ keepHome: true })` left.
	const home = reusedHome ?? mkdtempSync(join(tmpdir(), 'parloom-e2e-'));
	const port = await freePort();
	const mcpPort = await freePort();
	mkdirSync(dataDir(home), { recursive: true });
	writeFileSync(
		join(dataDir(home), 'settings.json'),
		JSON.stringify({ schema_version: 8, mcp_http_port: mcpPort, ...(readyHome ? readySettings : {}), ...settings })
	);
	if (readyHome) installStandInGbrain(home);
	prepareHome?.(home, { mcpPort });
	const childEnv = {
		...process.env,
		HOME: home,
		XDG_RUNTIME_DIR: home,
		QT_QPA_PLATFORM: 'offscreen',
		// The toolkit's own dialogs, whatever desktop the suite runs from: a platform theme chosen
		// after the caller's desktop (its GTK theme, the desktop portal) would show its own dialog,
		// under other names or on the desktop's display instead of the test's X server.
		QT_QPA_PLATFORMTHEME: 'generic',
		PARLOOM_DEVTOOLS_PORT: String(port),
		// A child started on the UI thread ends the run, so no test passes over one.
		PARLOOM_STRICT_UI_THREAD: '1',
		PARLOOM_TOOLS_DIR: standInTools,
		// The desktop's opener is found on the PATH: one that opens nothing, so no run shows a
		// browser or a file manager.
		PATH: `${desktopOpener}:${process.env.PATH}`,
		FERRYDOCK_PYTHON: 'python3',
		FERRYDOCK_SCRIPT: join(repo, 'stand-ins', 'engine', 'ferry_dock.py'),
		FERRYDOCK_STORE_DIR: join(home, 'brains'),
		...env
	};
	// The web engine's sandbox refuses to run as root.
	if (process.getuid?.() === 0) childEnv.QTWEBENGINE_DISABLE_SANDBOX = '1';

	const child = spawn(binary, [], { env: childEnv, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
	let log = '';
	child.stdout.on('data', (d) => (log += d));
	child.stderr.on('data', (d) => (log += d));
	const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
	const kill = (signal = 'SIGKILL') => {
		try {
			process.kill(-child.pid, signal);
		} catch {
			// already gone
		}
	};
	running.add({ kill });

	let browser;
	const stop = async ({ keepHome = false } = {}) => {
		if (browser) browser.disconnect();
		kill('SIGTERM');
		const ended = await Promise.race([exited.then(() => true), delay(10000).then(() => false)]);
		if (!ended) {
			kill('SIGKILL');
			await exited;
		}
		// A run that changes a knowledge base outlives Parloom up to its time limit; the test that
		// started it ends it, so no run of a test outlives the suite.
		for (const { pid } of processesOf(home)) {
			try {
				process.kill(pid, 'SIGKILL');
			} catch {
				// gone meanwhile
			}
		}
		if (!keepHome) rmSync(home, { recursive: true, force: true });
	};

	try {
		await waitForDevtools(port, child, readyTimeoutMs);
		const app = { home, env: childEnv, port, mcpPort, pid: child.pid, log: () => log, exited, stop };
		if (!attach) return app;
		browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
		const target = await browser.waitForTarget((t) => t.url().startsWith(pageOrigin), {
			timeout: readyTimeoutMs
		});
		const page = await target.page();
		await waitForPage(page);
		return { ...app, browser, page };
	} catch (error) {
		await stop();
		throw new Error(`${error.message}\n--- parloom output ---\n${log}`);
	}
}

// Waits until the page has loaded and its bridge is usable.
export async function waitForPage(page, timeout = 30000) {
	await page.waitForFunction(
		() => document.readyState === 'complete' && typeof window.__parloom?.invoke === 'function',
		{ timeout, polling: 50 }
	);
}

export function invoke(page, name, args = {}) {
	return page.evaluate(
		(n, a) =>
			window.__parloom.invoke(n, a).then(
				(value) => ({ ok: true, value }),
				(error) => ({ ok: false, error })
			),
		name,
		args
	);
}

// Runs the program once more, as a second launch does, in the folder `cwd` (the test's own when
// none is given); resolves with its exit code and output.
// A second launch on the running instance's home; `env` changes its environment as for
// startParloom (undefined leaves a variable out).
export function launchAgain(app, args, { cwd, env = {} } = {}) {
	const launchEnv = { ...app.env, ...env };
	for (const [name, value] of Object.entries(env)) if (value === undefined) delete launchEnv[name];
	return new Promise((resolve, reject) => {
		const child = spawn(binary, args, { cwd, env: launchEnv, stdio: ['ignore', 'pipe', 'pipe'] });
		let output = '';
		child.stdout.on('data', (d) => (output += d));
		child.stderr.on('data', (d) => (output += d));
		const timer = setTimeout(() => {
			child.kill('SIGKILL');
			reject(new Error(`the second launch did not end\n${output}`));
		}, 20000);
		child.once('exit', (code) => {
			clearTimeout(timer);
			resolve({ code, output });
		});
	});
}

const textsDir = join(repo, 'ui', 'src', 'lib', 'texts');

// The page's wording of `key` in `language` ("de", "fr", …), as the page shows it.
export function uiText(key, language) {
	const pattern = new RegExp(`^\\s*'${key.replace(/\./g, '\\.')}': '((?:[^'\\\\]|\\\\.)*)',$`, 'm');
	return readFileSync(join(textsDir, `${language}.ts`), 'utf8').match(pattern)?.[1]?.replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
}

// The page's wording of `key` in every language it ships, so a test finds a control by what the
// user reads whichever language the web engine reports.
export function uiTexts(key) {
	return readdirSync(textsDir)
		.filter((name) => /^[a-z]{2}\.ts$/.test(name))
		.map((name) => uiText(key, name.slice(0, 2)))
		.filter((text) => text !== undefined);
}

// The button inside `scope` whose own text starts with one of `labels` (a countdown may follow).
export async function buttonLabelled(page, scope, labels, timeout = 30000) {
	const handle = await page.waitForFunction(
		(selector, wanted) =>
			[...document.querySelectorAll(`${selector} button`)].find((button) =>
				wanted.some((label) => button.textContent.trim().startsWith(label))
			),
		{ timeout, polling: 50 },
		scope,
		labels
	);
	return handle.asElement();
}

export const artifacts = join(repo, 'e2e', 'artifacts');

// Lays the page out at `width` (and `height`, else the window's own) CSS pixels, as a window of
// that size would, while `look` runs.
export async function atSize(page, { width, height }, look) {
	const session = await page.target().createCDPSession();
	const tall = height ?? (await page.evaluate(() => window.innerHeight));
	await session.send('Emulation.setDeviceMetricsOverride', { width, height: tall, deviceScaleFactor: 1, mobile: false });
	try {
		await page.waitForFunction((w, h) => window.innerWidth === w && window.innerHeight === h, { timeout: 10000 }, width, tall);
		return await look();
	} finally {
		await session.send('Emulation.clearDeviceMetricsOverride');
		await session.detach();
	}
}

// Runs `look` with the page in the colour scheme `scheme` ("light" or "dark"), then hands the page
// its own scheme back.
export async function inColourScheme(page, scheme, look) {
	await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
	try {
		// One frame for the theme's colours to apply; the colour transitions this starts are run to
		// their end, so what follows sees the colours the scheme settles on.
		await page.evaluate(async () => {
			await new Promise((r) => requestAnimationFrame(() => r()));
			for (const running of document.getAnimations()) if (running instanceof CSSTransition) running.finish();
		});
		return await look();
	} finally {
		await page.emulateMediaFeatures([]);
	}
}

// Contrast of two colours as the page computes them ("rgb(…)" or "rgba(…)"), by relative luminance.
export function contrast(first, second) {
	const luminance = (colour) => {
		const [r, g, b] = colour
			.match(/[\d.]+/g)
			.slice(0, 3)
			.map((c) => Number(c) / 255)
			.map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
		return 0.2126 * r + 0.7152 * g + 0.0722 * b;
	};
	const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
	return (light + 0.05) / (dark + 0.05);
}

// What a control shows: its text and own background, the opacity it is drawn with (its own and its
// ancestors'), and the first opaque background behind it.
export function lookOf(control) {
	return control.evaluate((element) => {
		const opaque = (colour) => !/rgba\(.*,\s*0(\.\d+)?\)$/.test(colour) && colour !== 'transparent';
		let opacity = 1;
		let behind = null;
		for (let at = element; at; at = at.parentElement) {
			const style = getComputedStyle(at);
			opacity *= Number(style.opacity);
			if (at !== element && !behind && opaque(style.backgroundColor)) behind = style.backgroundColor;
		}
		const own = getComputedStyle(element);
		const background = opaque(own.backgroundColor) ? own.backgroundColor : behind;
		return { text: own.color, background, opacity, behind };
	});
}

// Why the text of `control` (a disabled one too) is hard to read in the page's current colour
// scheme: drawn faded, or under 4.5:1 on what it stands on; '' when it reads well.
export async function unreadable(control) {
	const look = await lookOf(control);
	if (look.opacity !== 1) return `drawn at opacity ${look.opacity}`;
	const ratio = contrast(look.text, look.background);
	return ratio >= 4.5 ? '' : `${look.text} on ${look.background} is ${ratio.toFixed(2)}:1`;
}

const axeSource = readFileSync(join(repo, 'e2e', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// The serious and critical accessibility violations axe-core finds in the page as it is now, each
// as "rule: element (what fails)". Every rule of axe-core's default run counts, the best-practice
// ones (such as a field named by its tooltip alone) as much as the WCAG ones.
export async function accessibilityViolations(page) {
	if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
	return page.evaluate(async () => {
		// A section drawn only once in view starts its colour transitions when the check scrolls
		// to it: without transitions the check reads the colours the scheme settles on.
		const still = document.createElement('style');
		still.textContent = '*, *::before, *::after { transition: none !important; }';
		document.head.append(still);
		let violations;
		try {
			({ violations } = await window.axe.run(document, { resultTypes: ['violations'] }));
		} finally {
			still.remove();
		}
		return violations
			.filter((rule) => rule.impact === 'serious' || rule.impact === 'critical')
			.flatMap((rule) =>
				rule.nodes.map((node) => `${rule.id}: ${node.target.join(' ')} (${node.failureSummary.replace(/\s+/g, ' ')})`)
			);
	});
}

// The window in the light and the dark colour scheme: artifacts/<name>-light.png and -dark.png.
// Each view shown there reads well and is named for assistive technology in both schemes.
export async function screenshots(page, name) {
	mkdirSync(artifacts, { recursive: true });
	const found = [];
	for (const scheme of ['light', 'dark']) {
		await inColourScheme(page, scheme, async () => {
			await page.screenshot({ path: join(artifacts, `${name}-${scheme}.png`) });
			for (const violation of await accessibilityViolations(page)) found.push(`${scheme}: ${violation}`);
		});
	}
	if (found.length > 0) throw new Error(`accessibility violations in ${name}:\n${found.join('\n')}`);
}

// A picture as a PNG: `width` × `height` pixels, three bytes (red, green, blue) each.
function png(width, height, pixels) {
	const chunk = (type, data) => {
		const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
		const frame = Buffer.alloc(4);
		frame.writeUInt32BE(data.length);
		const check = Buffer.alloc(4);
		check.writeUInt32BE(crc32(body));
		return Buffer.concat([frame, body, check]);
	};
	const header = Buffer.alloc(13);
	header.writeUInt32BE(width, 0);
	header.writeUInt32BE(height, 4);
	header.set([8, 2, 0, 0, 0], 8);
	// Each row starts with its filter, none.
	const rows = Buffer.alloc((width * 3 + 1) * height);
	for (let y = 0; y < height; y++) pixels.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
	return Buffer.concat([
		Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
		chunk('IHDR', header),
		chunk('IDAT', deflateSync(rows)),
		chunk('IEND', Buffer.alloc(0))
	]);
}

// The picture of an X window dump of the 32-bit pixels Xvfb keeps its 24-bit screen in, as a PNG.
function pngOfScreenDump(dump) {
	const field = (i) => dump.readUInt32BE(i * 4);
	const [width, height, lsbFirst, bytesPerLine] = [field(4), field(5), field(7) === 0, field(12)];
	const start = field(0) + field(19) * 12;
	const pixels = Buffer.alloc(width * height * 3);
	for (let y = 0; y < height; y++) {
		for (let x = 0; x < width; x++) {
			const at = start + y * bytesPerLine + x * 4;
			const value = lsbFirst ? dump.readUInt32LE(at) : dump.readUInt32BE(at);
			pixels.set([(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff], (y * width + x) * 3);
		}
	}
	return png(width, height, pixels);
}

// Starts Xvfb on a free display, for tests that need a real X server (key grabs, native dialogs
// typed into by xdotool); resolves with { display, screenshot, stop }. `screenshot(name)` saves
// the whole screen in the artifacts, for what the pages do not show (the toolkit's own dialogs).
export function startXvfb() {
	const screens = mkdtempSync(join(tmpdir(), 'parloom-e2e-screen-'));
	return new Promise((resolve, reject) => {
		const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-fbdir', screens, '-nolisten', 'tcp'], {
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
				screenshot: (name) => {
					mkdirSync(artifacts, { recursive: true });
					writeFileSync(join(artifacts, `${name}.png`), pngOfScreenDump(readFileSync(join(screens, 'Xvfb_screen0'))));
				},
				stop: async () => {
					xvfb.kill('SIGTERM');
					await exited;
					rmSync(screens, { recursive: true, force: true });
				}
			});
		});
	});
}

const runTool = promisify(execFile);

// A session bus of the test's own with the desktop's accessibility bus behind it, on `display`,
// for what only the toolkit shows (its own dialogs): Parloom started with `env` lays its windows
// open there. Resolves with { env, children, name, role, stop }; an accessible object is
// [bus name, object path], and `children()` gives the applications.
export async function startAccessibilityBus(display) {
	const folder = mkdtempSync(join(tmpdir(), 'parloom-e2e-bus-'));
	// The services the bus starts (the accessibility bus and its registry) take this home, by which
	// `stop` finds them.
	const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'], {
		env: { ...process.env, HOME: folder, XDG_RUNTIME_DIR: folder, DISPLAY: display },
		stdio: ['ignore', 'ignore', 'pipe', 'pipe']
	});
	const exited = new Promise((r) => daemon.once('exit', r));
	const stop = async () => {
		daemon.kill('SIGTERM');
		await exited;
		for (const { pid } of processesOf(folder)) {
			try {
				process.kill(pid, 'SIGTERM');
			} catch {
				// gone meanwhile
			}
		}
		await until(() => processesOf(folder).length === 0, 'the accessibility bus ended');
		rmSync(folder, { recursive: true, force: true });
	};
	try {
		const session = await new Promise((resolve, reject) => {
			let text = '';
			daemon.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
			daemon.stdio[3].on('data', (d) => {
				text += d;
				if (text.includes('\n')) resolve(text.trim());
			});
		});
		const gdbus = async (address, [dest, path], method, ...args) =>
			(await runTool('gdbus', ['call', '--address', address, '--dest', dest, '--object-path', path, '--method', method, ...args])).stdout;
		const reply = await gdbus(session, ['org.a11y.Bus', '/org/a11y/bus'], 'org.a11y.Bus.GetAddress');
		const address = reply.match(/^\('(.*)',\)\s*$/)[1];
		const registry = ['org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root'];
		const property = async (node, key) =>
			(await gdbus(address, node, 'org.freedesktop.DBus.Properties.Get', 'org.a11y.atspi.Accessible', key)).match(/^\(<'?(.*?)'?>,\)\s*$/s)?.[1] ?? '';
		// The registry runs before Parloom starts, so that Parloom finds it to join.
		await property(registry, 'Name');
		return {
			env: { DBUS_SESSION_BUS_ADDRESS: session, QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' },
			children: async (node = registry) =>
				[...(await gdbus(address, node, 'org.a11y.atspi.Accessible.GetChildren')).matchAll(/\('(:[^']*)', (?:objectpath )?'([^']*)'\)/g)].map(
					(m) => [m[1], m[2]]
				),
			name: (node) => property(node, 'Name'),
			role: async (node) => (await gdbus(address, node, 'org.a11y.atspi.Accessible.GetRoleName')).match(/^\('(.*)',\)\s*$/)?.[1] ?? '',
			stop
		};
	} catch (error) {
		await stop();
		throw error;
	}
}

/** The stat fields of a process after its name (which may hold spaces), or null once it is gone. */
export function procStat(pid) {
	let text;
	try {
		text = readFileSync(`/proc/${pid}/stat`, 'utf8');
	} catch {
		return null;
	}
	return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// The processes started for this home, by their environment; `program` narrows them to one.
export function processesOf(home, program) {
	const found = [];
	for (const entry of readdirSync('/proc')) {
		if (!/^\d+$/.test(entry)) continue;
		try {
			const environ = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
			const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').filter(Boolean);
			if (environ.includes(`HOME=${home}`) && (!program || cmdline[0] === program)) {
				const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
				const parent = Number(stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[1]);
				found.push({ pid: Number(entry), parent, cmdline });
			}
		} catch {
			// gone, or not ours to read
		}
	}
	return found;
}

/** A process and every process below it: for parloom, the web engine's processes too. */
export function processTree(root) {
	const children = new Map();
	for (const name of readdirSync('/proc')) {
		if (!/^\d+$/.test(name)) continue;
		const fields = procStat(name);
		if (!fields) continue;
		const parent = Number(fields[1]);
		if (!children.has(parent)) children.set(parent, []);
		children.get(parent).push(Number(name));
	}
	const all = [];
	const walk = (pid) => {
		all.push(pid);
		for (const child of children.get(pid) ?? []) walk(child);
	};
	walk(root);
	return all;
}

// The addresses of every page the application shows now.
export async function pageTargets(app) {
	const res = await fetch(`http://127.0.0.1:${app.port}/json/list`);
	return (await res.json()).filter((t) => t.type === 'page').map((t) => t.url);
}

// Resolves with the page of the window showing `path` once it exists.
export async function windowPage(app, path) {
	const target = await app.browser.waitForTarget((t) => t.url() === `${pageOrigin}${path}`, {
		timeout: 30000
	});
	const page = await target.page();
	await waitForPage(page);
	return page;
}

// Resolves once no window shows `path` any more.
export async function windowGone(app, path, timeoutMs = 10000) {
	const deadline = Date.now() + timeoutMs;
	while ((await pageTargets(app)).some((url) => url === `${pageOrigin}${path}`)) {
		if (Date.now() > deadline) throw new Error(`the window of ${path} is still there`);
		await delay(50);
	}
}

// Every Markdown page below the store folder, by "<knowledge base>/<file name>".
export function storedPages(store) {
	if (!existsSync(store)) return new Map();
	return new Map(
		readdirSync(store, { withFileTypes: true })
			.filter((entry) => entry.isDirectory())
			.flatMap((folder) =>
				readdirSync(join(store, folder.name))
					.filter((name) => name.endsWith('.md'))
					.map((name) => [
						`${folder.name}/${name}`,
						readFileSync(join(store, folder.name, name), 'utf8')
					])
			)
	);
}


// Loads the settings, changes them with `change` and saves them, as a page does.
export async function changeSettings(page, change) {
	const current = await invoke(page, 'get_settings');
	if (!current.ok) throw new Error(`get_settings failed: ${current.error}`);
	const saved = await invoke(page, 'save_settings', { settings: change(current.value) });
	if (!saved.ok) throw new Error(`save_settings failed: ${saved.error}`);
}

// Stores a note in one stand-in knowledge base the way a push would; its slug.
export function pushNote(home, url, text) {
	return runEngine(home, url, ['--push-text'], text);
}

// Runs the stand-in engine on the knowledge base at `url` of `home`, as Parloom would, with
// `input` on stdin; its trimmed output. Throws with the engine's error when the run fails.
export function runEngine(home, url, args, input = '') {
	const run = spawnSync('python3', [join(repo, 'stand-ins', 'engine', 'ferry_dock.py'), ...args], {
		input,
		env: { ...process.env, HOME: home, GBRAIN_URL: url, FERRYDOCK_STORE_DIR: join(home, 'brains') }
	});
	if (run.status !== 0) throw new Error(`engine ${args.join(' ')} failed: ${run.stderr}`);
	return String(run.stdout).trim();
}

/**
 * Puts the stand-in transcription server where the application finds an installed one: the
 * program under the data folder's llama/bin and both model files (placeholders) under
 * llama/models. For `prepareHome`.
 */
export function installStandInTranscription(home) {
	const llama = join(dataDir(home), 'llama');
	mkdirSync(join(llama, 'bin'), { recursive: true });
	mkdirSync(join(llama, 'models'), { recursive: true });
	const server = join(llama, 'bin', 'llama-server');
	copyFileSync(join(repo, 'stand-ins', 'llama', 'llama-server'), server);
	chmodSync(server, 0o755);
	for (const name of ['voxtral-mini-3b.gguf', 'voxtral-mini-3b-mmproj.gguf']) writeFileSync(join(llama, 'models', name), 'GGUF');
}

/**
 * A mono 16-bit WAV at `rate` made of `parts` in order: { voice: seconds } is a voiced sound
 * with a wandering pitch, its harmonics and syllables (a steady tone is what noise suppression
 * takes away), { silence: seconds } digital silence.
 */
export function speechWav(parts, rate = 48000) {
	const counts = parts.map((part) => Math.round((part.voice ?? part.silence) * rate));
	const total = counts.reduce((sum, n) => sum + n, 0);
	const bytes = Buffer.alloc(44 + total * 2);
	bytes.write('RIFF', 0);
	bytes.writeUInt32LE(36 + total * 2, 4);
	bytes.write('WAVEfmt ', 8);
	bytes.writeUInt32LE(16, 16);
	bytes.writeUInt16LE(1, 20);
	bytes.writeUInt16LE(1, 22);
	bytes.writeUInt32LE(rate, 24);
	bytes.writeUInt32LE(rate * 2, 28);
	bytes.writeUInt16LE(2, 32);
	bytes.writeUInt16LE(16, 34);
	bytes.write('data', 36);
	bytes.writeUInt32LE(total * 2, 40);
	let at = 44;
	let phase = 0;
	parts.forEach((part, p) => {
		for (let i = 0; i < counts[p]; i++, at += 2) {
			if (part.voice === undefined) continue;
			const t = i / rate;
			phase += (2 * Math.PI * (150 + 40 * Math.sin(2 * Math.PI * 0.7 * t))) / rate;
			let wave = 0;
			for (let h = 1; h <= 5; h++) wave += Math.sin(h * phase) / h;
			const syllables = 0.6 + 0.4 * Math.sin(2 * Math.PI * 4 * t);
			bytes.writeInt16LE(Math.round(9000 * syllables * wave), at);
		}
	});
	return bytes;
}

// The JSON lines of a stand-in's log file; none while it does not exist. A line that a stand-in is
// still writing has no newline yet and is left for the next read.
export function logLines(file) {
	if (!existsSync(file)) return [];
	const lines = readFileSync(file, 'utf8').split('\n');
	lines.pop();
	return lines.filter(Boolean).map((line) => JSON.parse(line));
}

// Resolves with what `promise` gives, or null after `ms`.
export function within(promise, ms) {
	let timer;
	const late = new Promise((r) => (timer = setTimeout(() => r(null), ms)));
	return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Polls `condition` (it may return a promise) until it holds; fails naming `what` after `timeout`
// ms. `what` may be a function, asked only then, for what can be told only at the end.
export async function until(condition, what, timeout = 30000) {
	const deadline = Date.now() + timeout;
	while (Date.now() < deadline) {
		if (await condition()) return;
		await new Promise((r) => setTimeout(r, 50));
	}
	throw new Error(`not reached in time: ${typeof what === 'function' ? what() : what}`);
}

// Clicks an element in the middle of the view, clear of the settings page's sticky footer.
export async function press(element) {
	await element.evaluate((e) => e.scrollIntoView({ block: 'center' }));
	await element.click();
}

// The page services (a file dialog, the opener) that `page` has asked the shell for so far, by
// name, from the messages its bridge sends: what the page itself knows it asked for.
async function serviceRequests(page) {
	return page.evaluate(() => {
		const transport = qt.webChannelTransport;
		if (!transport.servicesAsked) {
			const send = transport.send;
			transport.servicesAsked = [];
			transport.send = function (message) {
				try {
					const sent = JSON.parse(message);
					if (sent.method === 'service') transport.servicesAsked.push(sent.args[1]);
				} catch {
					// not a call
				}
				return send.call(transport, message);
			};
		}
		return transport.servicesAsked.slice();
	});
}

// The X windows on `display` that have a name, each as `id "name" (visible|unmapped)`: what a test
// tells when the window it waits for does not show.
export async function xWindows(display) {
	const env = { ...process.env, DISPLAY: display };
	// xdotool ends with 1 when it finds nothing.
	const ids = async (...flags) =>
		(await runTool('xdotool', ['search', ...flags, '--name', ''], { env }).catch(() => ({ stdout: '' }))).stdout
			.split('\n')
			.filter(Boolean);
	const visible = new Set(await ids('--onlyvisible'));
	const windows = [];
	for (const id of await ids()) {
		const name = await runTool('xdotool', ['getwindowname', id], { env }).then(
			(r) => r.stdout.trim(),
			() => '?'
		);
		windows.push(`${id} "${name}" (${visible.has(id) ? 'visible' : 'unmapped'})`);
	}
	return windows;
}

/**
 * Presses the button `findButton` resolves with, which asks the shell for one of the toolkit's
 * dialogs (the page service `service`, e.g. 'dialog.openFolder'), and resolves with the X window
 * of that dialog once one titled as one of `titles` shows on `display`. What the page knows comes
 * first: its bridge sent the request. A press that met no button (one that moved between being
 * found and being pressed, on a page still laying itself out) asks for nothing: the button is
 * found and pressed again. A dialog asked for that does not show fails with the windows there were.
 */
export async function openDialog(page, findButton, { display, service, titles, timeout = 60000 }) {
	const askedBefore = (await serviceRequests(page)).filter((name) => name === service).length;
	const asked = async () => (await serviceRequests(page)).filter((name) => name === service).length > askedBefore;
	for (let attempt = 0; attempt < 3 && !(await asked()); attempt++) {
		await press(await findButton());
		const deadline = Date.now() + 5000;
		while (Date.now() < deadline && !(await asked())) await delay(50);
	}
	if (!(await asked())) throw new Error(`the page did not ask for ${service} after three presses of its button`);
	const env = { ...process.env, DISPLAY: display };
	const pattern = `^(${titles.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|')})$`;
	const deadline = Date.now() + timeout;
	while (Date.now() < deadline) {
		const found = await runTool('xdotool', ['search', '--onlyvisible', '--name', pattern], { env }).catch(() => ({ stdout: '' }));
		const dialog = found.stdout.split('\n').find(Boolean);
		if (dialog) return dialog;
		await delay(100);
	}
	const windows = await xWindows(display);
	throw new Error(
		`the page asked for ${service}, and no window titled ${titles.join(' | ')} showed in ${timeout / 1000} s; ` +
			`the windows there were:\n${windows.join('\n') || '(none)'}`
	);
}

// The settings section whose heading reads one of `titles` (a text in each language the page speaks).
export function settingsSection(page, titles) {
	return page
		.waitForFunction(
			(wanted) =>
				[...document.querySelectorAll('.settings-page section')].find((s) =>
					wanted.includes(s.querySelector('h3')?.textContent.trim())
				),
			{ timeout: 30000, polling: 50 },
			titles
		)
		.then((handle) => handle.asElement());
}
