// A long push history in the running application, measured in its main page over DevTools: the
// page's longest stall while the history loads and renders, against the floor (the fastest of
// three JSON.parse of the same answer's text in the page), the time until the list shows, search
// keystrokes, and the proportional set size of all of the application's processes.
// Run: node bench/history_page.mjs [records ...]   (after scripts/build.sh; default 10000 100000)
import { appendFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startParloom } from '../e2e/harness.mjs';

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(10_000, 100_000);
const noteChars = 600;

// A history as pushes leave it: notes of 600 characters, a tenth failed with retry data, a tenth
// skipped, one in a thousand deleted.
function historyText(count) {
	const lines = [];
	const note = 'n'.repeat(noteChars);
	for (let i = 0; i < count; i++) {
		const failed = i % 10 === 3;
		const record = {
			aborted: false,
			chars: noteChars,
			content: note,
			...(i % 1000 === 5 ? { deleted: true } : {}),
			error: failed ? 'Gbrain nicht erreichbar' : null,
			file: `/home/anna/Parloom Inbox/Notiz ${i}.md`,
			gbrain: '',
			method: 'markdown',
			name: `Notiz ${i}.md`,
			retry: failed ? { attempt: 2, gbrain_profile: '', push_type: 'note' } : null,
			slug: `notiz-${i}`,
			status: failed ? 'failed' : i % 10 === 7 ? 'skipped' : 'ok',
			ts: 1_700_000_000_000 + i * 60_000
		};
		lines.push(JSON.stringify(record));
	}
	return lines.join('\n') + '\n';
}

// Proportional set size of every process that runs with this HOME (the application and its web
// engine's processes), in MB: all of them, and the application's own process apart.
function pss(home) {
	let all = 0;
	let app = 0;
	for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
		try {
			const env = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
			if (!env.includes(`HOME=${home}`)) continue;
			const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
			const kb = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
			all += kb;
			if (readFileSync(`/proc/${pid}/comm`, 'latin1').trim() === 'parloom') app += kb;
		} catch {
			// gone, or not ours to read
		}
	}
	return { all: Math.round(all / 1024), app: Math.round(app / 1024) };
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// In the page: runs `action`, and until `done()` holds, measures the longest gap between two
// turns of a message loop, that is the longest the page could not react.
const monitorSource = `
window.__stallWhile = (action, done, timeoutMs) => new Promise((resolve) => {
	const channel = new MessageChannel();
	const start = performance.now();
	let last = start, longest = 0, settledAt = 0;
	channel.port1.onmessage = () => {
		const now = performance.now();
		longest = Math.max(longest, now - last);
		last = now;
		if (!settledAt && done()) settledAt = now;
		// Two more frames' worth after the list is there, so its painting counts too.
		if ((settledAt && now - settledAt > 100) || now - start > timeoutMs) {
			resolve({ longest, shownAfter: settledAt ? settledAt - start : null });
			return;
		}
		channel.port2.postMessage(0);
	};
	channel.port2.postMessage(0);
	action();
});`;

async function measure(count) {
	const app = await startParloom({ readyTimeoutMs: 120000 });
	try {
		const { page, home } = app;
		await page.evaluate(monitorSource);
		await page.waitForSelector('.segments button');
		await delay(2000);
		const idleEmpty = pss(home);

		const dataDir = join(home, 'Library/Application Support/de.halvard.parloom');
		mkdirSync(dataDir, { recursive: true });
		writeFileSync(join(dataDir, 'history.jsonl'), historyText(count));
		let listed = count - Math.ceil((count - 5) / 1000);

		// Each load: choose the history in the toolbar, as a user does; the list is shown once its
		// count reads the whole history.
		const load = () =>
			page.evaluate(
				(total) =>
					window.__stallWhile(
						() => document.querySelectorAll('.segments button')[0].click(),
						() => document.querySelector('.count')?.textContent?.startsWith(`${total} `),
						120000
					),
				listed
			);
		const first = await load(); // the backend reads the whole file
		await delay(3000);
		const firstPss = pss(home);
		// After a push, as after every session end: one record more, and the backend's kept list.
		const again = [];
		for (let i = 0; i < 3; i++) {
			await delay(300);
			appendFileSync(join(dataDir, 'history.jsonl'), historyText(1).replace('Notiz 0', `Neu ${i}`));
			listed += 1;
			again.push(await load());
		}

		// Memory first: the measurements below leave garbage of their own.
		await delay(3000);
		const shownPss = pss(home);
		const session = await page.target().createCDPSession();
		await session.send('HeapProfiler.collectGarbage');
		await delay(1000);
		const shownPssAfterGc = pss(home);

		const floor = await page.evaluate(async () => {
			const text = JSON.stringify(await window.__parloom.invoke('get_history', {}));
			const times = [];
			for (let i = 0; i < 3; i++) {
				const start = performance.now();
				JSON.parse(text);
				times.push(performance.now() - start);
			}
			return { ms: Math.min(...times), bytes: text.length };
		});

		// Search keystrokes, typed one by one into the search field.
		await page.click('input[type="search"]');
		const keystrokes = [];
		for (const key of 'notiz 12') {
			await delay(150);
			keystrokes.push(
				await page.evaluate(
					(k) =>
						window.__stallWhile(
							() => {
								const input = document.querySelector('input[type="search"]');
								input.value += k;
								input.dispatchEvent(new Event('input', { bubbles: true }));
							},
							() => true,
							2000
						),
					key
				)
			);
		}
		const shownAfterSearch = await page.$eval('.count', (el) => el.textContent);
		await page.evaluate(() => {
			const input = document.querySelector('input[type="search"]');
			input.value = '';
			input.dispatchEvent(new Event('input', { bubbles: true }));
		});

		const round = (n) => Math.round(n * 10) / 10;
		return {
			records: count,
			listed,
			answer_mb: round(floor.bytes / 1e6),
			floor_ms: round(floor.ms),
			first_load: { longest_stall_ms: round(first.longest), shown_after_ms: Math.round(first.shownAfter) },
			reloads: again.map((r) => ({ longest_stall_ms: round(r.longest), shown_after_ms: Math.round(r.shownAfter) })),
			search_keystrokes_ms: keystrokes.map((k) => round(k.longest)),
			search_shows: shownAfterSearch,
			pss_mb: {
				empty_history: idleEmpty,
				after_first_load: firstPss,
				after_reloads: shownPss,
				after_reloads_and_gc: shownPssAfterGc
			}
		};
	} finally {
		await app.stop();
	}
}

for (const count of sizes) console.log(JSON.stringify(await measure(count)));
