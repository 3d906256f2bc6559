// How fast the small windows are ready, in the running application (after scripts/build.sh):
// - the quick note: `open_quicknote_window` until its text field has the focus, fresh windows;
// - the context chip: `open_context_window` until its first rows are on screen, searching three
//   stand-in knowledge bases, with the time of the child processes (the frontmost-window query
//   and the engine runs) taken apart from Parloom's own share.
// Run: node bench/page_windows.mjs [quick-note windows] [chip windows]
import {
	chmodSync,
	mkdirSync,
	mkdtempSync,
	readdirSync,
	readFileSync,
	rmSync,
	symlinkSync,
	writeFileSync
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
	changeSettings,
	pushNote,
	repo,
	startParloom,
	windowGone,
	windowPage
} from '../e2e/harness.mjs';

const quicknoteWindows = Number(process.argv[2] ?? 20);
const chipWindows = Number(process.argv[3] ?? 10);
const warmUp = 2;

const median = (values) => {
	const sorted = [...values].sort((a, b) => a - b);
	const middle = Math.floor(sorted.length / 2);
	return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => +value.toFixed(1);

// A shell script that runs `real` with its arguments and logs when the run started and ended
// (nanoseconds since the epoch), under its own file name.
function timedRunner(path, real, runLog) {
	writeFileSync(
		path,
		`#!/bin/sh\nstart=$(/bin/date +%s%N)\n${real} "$@"\nstatus=$?\n` +
			`echo "$(basename "$0") $start $(/bin/date +%s%N)" >> '${runLog}'\nexit $status\n`
	);
	chmodSync(path, 0o755);
}

// The stand-in tools, with the frontmost-window query timed.
function timedTools(work, runLog) {
	const tools = join(work, 'tools');
	const standIns = join(repo, 'stand-ins', 'bin');
	mkdirSync(tools);
	for (const name of readdirSync(standIns)) {
		if (name !== 'osascript') symlinkSync(join(standIns, name), join(tools, name));
	}
	timedRunner(join(tools, 'osascript'), join(standIns, 'osascript'), runLog);
	return tools;
}

// Opens a fresh window with `command` from the main page, waits for its page to set the
// performance mark `mark`, closes it again; the milliseconds from the call to the mark.
async function openUntilMark(app, command, path, mark) {
	const opened = await app.page.evaluate(async (name) => {
		const start = performance.timeOrigin + performance.now();
		await window.__parloom.invoke(name, {});
		return start;
	}, command);
	const page = await windowPage(app, path);
	const marked = await page.waitForFunction(
		(name) => {
			const [entry] = performance.getEntriesByName(name);
			return entry && performance.timeOrigin + entry.startTime;
		},
		{ timeout: 30000, polling: 20 },
		mark
	);
	const elapsed = (await marked.jsonValue()) - opened;
	await page.evaluate(() => window.close());
	await windowGone(app, path);
	return elapsed;
}

async function quicknoteToFocus(app) {
	const times = [];
	for (let i = 0; i < warmUp + quicknoteWindows; i++) {
		const elapsed = await openUntilMark(app, 'open_quicknote_window', '/quicknote', 'quicknote:focused');
		if (i >= warmUp) times.push(elapsed);
	}
	return times;
}

function childRuns(runLog) {
	return readFileSync(runLog, 'utf8')
		.split('\n')
		.filter(Boolean)
		.map((line) => {
			const [name, start, end] = line.split(' ');
			return { name, start: Number(BigInt(start) / 1000n) / 1000, end: Number(BigInt(end) / 1000n) / 1000 };
		});
}

async function chipToRows(app, runLog) {
	const results = [];
	for (let i = 0; i < warmUp + chipWindows; i++) {
		writeFileSync(runLog, '');
		const total = await openUntilMark(app, 'open_context_window', '/context', 'context-chip:rows');
		const runs = childRuns(runLog);
		const query = runs.filter((run) => run.name === 'osascript');
		const engines = runs.filter((run) => run.name === 'python3');
		if (query.length !== 1 || engines.length !== 3) {
			throw new Error(`expected one query and three engine runs, got ${JSON.stringify(runs)}`);
		}
		const queryTime = query[0].end - query[0].start;
		// The engines run side by side: their span is what the chip waits for.
		const engineTime = Math.max(...engines.map((r) => r.end)) - Math.min(...engines.map((r) => r.start));
		if (i >= warmUp) results.push({ total, queryTime, engineTime, own: total - queryTime - engineTime });
	}
	return results;
}

const work = mkdtempSync(join(tmpdir(), 'parloom-bench-windows-'));
const runLog = join(work, 'runs.log');
writeFileSync(runLog, '');
const tools = timedTools(work, runLog);
const python = join(work, 'python3');
timedRunner(python, 'python3', runLog);

const bases = ['Team-Brain', 'Privat', 'Archiv'].map((name, i) => ({
	id: `kb${i + 1}`,
	name,
	url: `https://kb${i + 1}.brain.example`
}));

const app = await startParloom({
	env: {
		PARLOOM_TOOLS_DIR: tools,
		FERRYDOCK_PYTHON: python,
		PARLOOM_STANDIN_FRONT_APP: 'Mail',
		PARLOOM_STANDIN_FRONT_TITLE: 'Angebot Porto'
	}
});
try {
	await changeSettings(app.page, (current) => ({
		...current,
		gbrain_profiles: bases.map((b) => ({ ...current.gbrain_profiles[0], ...b })),
		default_gbrain: bases[0].id
	}));
	for (const base of bases) {
		for (let n = 1; n <= 5; n++) {
			pushNote(app.home, base.url, `Porto ${n} (${base.name})\nDas Angebot für Porto, Teil ${n}.`);
		}
	}

	const quicknote = await quicknoteToFocus(app);
	const chip = await chipToRows(app, runLog);
	console.log(
		JSON.stringify({
			quicknote_to_focus: {
				windows: quicknote.length,
				median_ms: ms(median(quicknote)),
				max_ms: ms(Math.max(...quicknote))
			},
			context_chip_to_rows: {
				windows: chip.length,
				knowledge_bases: bases.length,
				median_total_ms: ms(median(chip.map((r) => r.total))),
				median_window_query_ms: ms(median(chip.map((r) => r.queryTime))),
				median_engine_ms: ms(median(chip.map((r) => r.engineTime))),
				median_parloom_ms: ms(median(chip.map((r) => r.own)))
			}
		})
	);
} finally {
	await app.stop();
	rmSync(work, { recursive: true, force: true });
}
