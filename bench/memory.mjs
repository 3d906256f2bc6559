// Memory and idle CPU of the whole application: the proportional set size (PSS) of parloom and
// every process below it (the web engine's zygote, renderers and helpers), with the main window
// alone and with all five windows open, and the CPU all of them use while idle. Nothing stays
// attached to a page while it is measured: a DevTools client makes the pages larger.
// PSS splits a page shared with processes outside the application among all of them, so other
// web-engine programs running at the same time make it smaller. Run as root, the script also
// counts the application's distinct physical pages, which no other process changes.
// Run: node bench/memory.mjs [runs]  (after scripts/build.sh)
import { closeSync, openSync, readFileSync, readSync } from 'node:fs';
import { createRequire } from 'node:module';
import {
	launchAgain,
	pageOrigin,
	processTree as tree,
	procStat as stat,
	startParloom
} from '../e2e/harness.mjs';

// The DevTools client library's own socket, from the end-to-end tests' packages.
const WebSocket = createRequire(new URL('../e2e/package.json', import.meta.url))('ws');

const runs = Number(process.argv[2] ?? 3);
const settleMs = 8000;
const cpuWindowMs = 20000;
const ticksPerSecond = 100;

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

function read(path) {
	try {
		return readFileSync(path, 'utf8');
	} catch {
		return null; // the process has ended
	}
}

function kind(pid) {
	const cmdline = (read(`/proc/${pid}/cmdline`) ?? '').split('\0');
	const type = cmdline.find((arg) => arg.startsWith('--type='));
	return type ? type.slice(7) : (read(`/proc/${pid}/comm`) ?? '?').trim();
}

function pssMb(pid) {
	const match = /^Pss:\s+(\d+) kB/m.exec(read(`/proc/${pid}/smaps_rollup`) ?? '');
	return match ? Number(match[1]) / 1024 : 0;
}

// The resident ranges of a process: [start, end) addresses of mappings with pages in memory.
function residentRanges(pid) {
	const ranges = [];
	let range = null;
	for (const line of (read(`/proc/${pid}/smaps`) ?? '').split('\n')) {
		const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
		if (head) range = [parseInt(head[1], 16), parseInt(head[2], 16)];
		else if (range && /^Rss:\s+[1-9]/.test(line)) ranges.push(range);
	}
	return ranges;
}

const pageSize = 4096;
const presentBit = 1n << 63n;
const frameMask = (1n << 55n) - 1n;

// Every physical page the processes have in memory, each counted once; null without the right
// to read page frame numbers.
function distinctPagesMb(pids) {
	const frames = new Set();
	for (const pid of pids) {
		let fd;
		try {
			fd = openSync(`/proc/${pid}/pagemap`, 'r');
		} catch {
			continue;
		}
		try {
			for (const [start, end] of residentRanges(pid)) {
				const pages = (end - start) / pageSize;
				const buffer = Buffer.alloc(pages * 8);
				readSync(fd, buffer, 0, buffer.length, (start / pageSize) * 8);
				for (let i = 0; i < pages; i++) {
					const entry = buffer.readBigUInt64LE(i * 8);
					if (!(entry & presentBit)) continue;
					const frame = entry & frameMask;
					if (frame === 0n) return null; // frame numbers are hidden from this user
					frames.add(Number(frame));
				}
			}
		} finally {
			closeSync(fd);
		}
	}
	return +((frames.size * pageSize) / 2 ** 20).toFixed(1);
}

function memory(root) {
	const pids = tree(root);
	const processes = pids.map((pid) => ({ kind: kind(pid), pss: pssMb(pid) }));
	const byKind = {};
	for (const { kind: k, pss } of processes) byKind[k] = +((byKind[k] ?? 0) + pss).toFixed(1);
	const total = processes.reduce((sum, p) => sum + p.pss, 0);
	return {
		total_mb: +total.toFixed(1),
		distinct_pages_mb: distinctPagesMb(pids),
		processes: processes.length,
		by_kind: byKind
	};
}

function cpuTicks(root) {
	return tree(root).reduce((sum, pid) => {
		const fields = stat(pid);
		return fields ? sum + Number(fields[11]) + Number(fields[12]) : sum;
	}, 0);
}

async function idleCpuPercent(root) {
	const before = cpuTicks(root);
	const start = Date.now();
	await delay(cpuWindowMs);
	const seconds = (Date.now() - start) / 1000;
	return +((100 * (cpuTicks(root) - before)) / ticksPerSecond / seconds).toFixed(2);
}

// The application's pages as DevTools lists them, without connecting to any.
async function pageTargets(port) {
	const res = await fetch(`http://127.0.0.1:${port}/json/list`);
	return (await res.json()).filter((t) => t.type === 'page' && t.url.startsWith(pageOrigin));
}

async function pages(port, count) {
	const deadline = Date.now() + 60000;
	for (;;) {
		const open = await pageTargets(port);
		if (open.length >= count) return open;
		if (Date.now() > deadline) throw new Error(`only ${open.length} of ${count} pages opened`);
		await delay(200);
	}
}

// Evaluates `expression` in a page over a connection of its own that enables nothing and closes.
function evaluate(target, expression) {
	return new Promise((resolve, reject) => {
		const socket = new WebSocket(target.webSocketDebuggerUrl);
		socket.on('error', reject);
		socket.on('open', () =>
			socket.send(
				JSON.stringify({
					id: 1,
					method: 'Runtime.evaluate',
					params: { expression, awaitPromise: true, returnByValue: true }
				})
			)
		);
		socket.on('message', (data) => {
			const { result, error } = JSON.parse(String(data));
			socket.close();
			if (error || result.exceptionDetails) reject(new Error(`${expression}: ${JSON.stringify(error ?? result)}`));
			else resolve(result.result.value);
		});
	});
}

async function pageReady(target) {
	const ready = `document.readyState === 'complete' && typeof window.__parloom?.invoke === 'function'`;
	for (let i = 0; i < 300 && !(await evaluate(target, ready)); i++) await delay(100);
}

async function measureOnce() {
	const app = await startParloom({ attach: false });
	try {
		const [main] = await pages(app.port, 1);
		await pageReady(main);
		await delay(settleMs);
		const mainOnly = memory(app.pid);
		const mainCpu = await idleCpuPercent(app.pid);

		for (const command of ['open_quicknote_window', 'open_meeting_window', 'open_context_window']) {
			await evaluate(main, `window.__parloom.invoke('${command}', {})`);
		}
		await launchAgain(app, ['parloom://ask?q=Wie%20geht%20es%3F']);
		await pages(app.port, 5);
		await delay(settleMs);
		const allFive = memory(app.pid);
		const allCpu = await idleCpuPercent(app.pid);
		return { main_only: { ...mainOnly, idle_cpu_percent: mainCpu }, all_five: { ...allFive, idle_cpu_percent: allCpu } };
	} finally {
		await app.stop();
	}
}

const results = [];
for (let i = 0; i < runs; i++) results.push(await measureOnce());
for (const result of results) console.log(JSON.stringify(result));
const range = (pick) => {
	const values = results.map(pick);
	return `${Math.min(...values)}–${Math.max(...values)}`;
};
console.log(
	JSON.stringify({
		runs,
		main_only_mb: range((r) => r.main_only.total_mb),
		all_five_mb: range((r) => r.all_five.total_mb),
		main_only_distinct_mb: range((r) => r.main_only.distinct_pages_mb),
		all_five_distinct_mb: range((r) => r.all_five.distinct_pages_mb),
		idle_cpu_percent_main: range((r) => r.main_only.idle_cpu_percent),
		idle_cpu_percent_all_five: range((r) => r.all_five.idle_cpu_percent)
	})
);
