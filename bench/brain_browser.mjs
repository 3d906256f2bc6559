// The brain browser over a large knowledge base, in the real web engine of the running
// application: from the list answer to rendered rows (5,000 pages), one keystroke in the filter
// box, and opening the duplicate review over 10,000 pages (its scoring runs on every opening).
// The engine is a tiny script that prints a prepared list at once, so its own time is small and
// measured apart. Run: node bench/brain_browser.mjs  (after scripts/build.sh)
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { invoke, startParloom } from '../e2e/harness.mjs';
import { benchPages } from './brain_pages_fixture.mjs';

const rounds = 7;
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const dir = mkdtempSync(join(tmpdir(), 'parloom-bench-brain-'));
const listFile = join(dir, 'pages.json');
const engine = join(dir, 'engine.py');
writeFileSync(
	engine,
	'import os, sys\n' +
		"if '--list-pages' in sys.argv[1:]:\n" +
		"    sys.stdout.write(open(os.environ['BENCH_PAGES'], encoding='utf-8').read())\n" +
		'else:\n' +
		"    sys.stdout.write('[]')\n"
);

const app = await startParloom({ env: { FERRYDOCK_SCRIPT: engine, BENCH_PAGES: listFile } });
try {
	const { page } = app;
	const current = await invoke(page, 'get_settings');
	await invoke(page, 'save_settings', {
		settings: { ...current.value, language: 'de', onboarding_done: true }
	});
	writeFileSync(listFile, JSON.stringify(benchPages(5000)));
	await page.reload();
	await page.waitForFunction(() => typeof window.__parloom?.invoke === 'function');

	const commandMs = [];
	for (let i = 0; i < rounds; i++) {
		commandMs.push(
			await page.evaluate(async () => {
				const start = performance.now();
				await window.__parloom.invoke('brain_list_pages', { profile: '', query: '' });
				return performance.now() - start;
			})
		);
	}

	await page.evaluate(() =>
		[...document.querySelectorAll('.toolbar .segments button')].find((b) => b.textContent.trim() === 'Brain').click()
	);
	await page.waitForFunction(() => /5000/.test(document.querySelector('.list .count')?.textContent ?? ''), {
		timeout: 60000
	});

	// From the click to painted rows for the whole list, and from the answer reaching the view.
	const refreshMs = [];
	const answerMs = [];
	for (let i = 0; i < rounds; i++) {
		const { total, fromAnswer } = (
			await page.evaluate(async () => {
				const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
				const button = [...document.querySelectorAll('.list .tools button')].find((b) => b.textContent.trim() === 'Aktualisieren');
				const start = performance.now();
				button.click();
				await frame();
				while (button.disabled || document.querySelectorAll('.list tbody tr.row').length === 0) await frame();
				await frame();
				const answered = performance.getEntriesByName('brain-list-answer', 'mark').at(-1).startTime;
				return { total: performance.now() - start, fromAnswer: performance.now() - answered };
			})
		);
		refreshMs.push(total);
		answerMs.push(fromAnswer);
	}
	const renderedRows = await page.evaluate(() => document.querySelectorAll('.list tbody tr.row').length);

	// One keystroke: the filter box's input event until the next painted frame.
	const keystrokeMs = await page.evaluate(async () => {
		const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
		const box = document.querySelector('.list .tools input');
		const out = [];
		for (const text of ['p', 'pr', 'pro', 'proj', 'pro', 'pr', 'p', '', 'a', 'an', 'ann', 'anna', '']) {
			await frame();
			const start = performance.now();
			box.value = text;
			box.dispatchEvent(new Event('input', { bubbles: true }));
			await frame();
			out.push(performance.now() - start);
		}
		return out;
	});

	const review = {};
	for (const kind of ['varied', 'crowded']) {
	writeFileSync(listFile, JSON.stringify(benchPages(10000, kind)));
	await page.evaluate(async () => {
		const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
		const button = [...document.querySelectorAll('.list .tools button')].find((b) => b.textContent.trim() === 'Aktualisieren');
		button.click();
		await frame();
		while (button.disabled) await frame();
	});
	await page.waitForFunction(() => /10000/.test(document.querySelector('.list .count')?.textContent ?? ''), {
		timeout: 60000
	});
	const reviewMs = [];
	const scoringMs = [];
	let pairs = 0;
	for (let i = 0; i < rounds; i++) {
		const shown = await page.evaluate(async () => {
			const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
			const button = [...document.querySelectorAll('.maintenance button')].find((b) => b.textContent.trim() === 'Dubletten');
			await frame();
			const start = performance.now();
			button.click();
			while (!document.querySelector('[role="dialog"]')) await frame();
			await frame();
			const ms = performance.now() - start;
			const scoring = performance.getEntriesByName('dedup-score', 'measure').at(-1)?.duration ?? NaN;
			const count = document.querySelectorAll('[role="dialog"] .pair').length;
			window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
			await frame();
			return { ms, scoring, count };
		});
		reviewMs.push(shown.ms);
		scoringMs.push(shown.scoring);
		pairs = shown.count;
	}
	review[kind] = {
		open_ms: +median(reviewMs).toFixed(1),
		scoring_ms: +median(scoringMs).toFixed(1),
		pairs_shown: pairs
	};
	}

	const round1 = (ms) => +ms.toFixed(1);
	console.log(
		JSON.stringify({
			list_command_ms: round1(median(commandMs)),
			refresh_to_rows_ms: round1(median(refreshMs)),
			answer_to_rows_ms: round1(median(answerMs)),
			rows_in_dom: renderedRows,
			filter_keystroke_median_ms: round1(median(keystrokeMs)),
			filter_keystroke_max_ms: round1(Math.max(...keystrokeMs)),
			duplicate_review_open_10000: review
		})
	);
} finally {
	await app.stop();
	rmSync(dir, { recursive: true, force: true });
}
