import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	changeSettings,
	invoke,
	logLines,
	pageTargets,
	screenshots,
	startParloom,
	storedPages,
	windowGone,
	windowPage
} from '../harness.mjs';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Leading blanks, an empty line and trailing blanks: all of it is the note.
const noteText = '  Anna Beispiel\n\n    leitet das Projekt Nordlicht  ';

// Starts Parloom in German with the engine's runs logged; `env` picks the engine's behaviour.
async function startWithCallLog(env = {}) {
	const logDir = mkdtempSync(join(tmpdir(), 'parloom-e2e-calls-'));
	const callLog = join(logDir, 'calls.jsonl');
	const app = await startParloom({ env: { FERRYDOCK_CALL_LOG: callLog, ...env } });
	await changeSettings(app.page, (current) => ({ ...current, language: 'de' }));
	return {
		app,
		pushRuns: () => logLines(callLog).filter((run) => run.argv.includes('--push-text')),
		stop: async () => {
			await app.stop();
			rmSync(logDir, { recursive: true, force: true });
		}
	};
}

// Opens the quick note from the main page and resolves with its page once it has started.
async function openQuicknote(app, args = {}) {
	assert.deepEqual(await invoke(app.page, 'open_quicknote_window', args), { ok: true, value: null });
	const page = await windowPage(app, '/quicknote');
	await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA', {
		timeout: 10000,
		polling: 50
	});
	return page;
}

async function typeNote(page) {
	await page.keyboard.type(noteText);
	assert.equal(await page.$eval('textarea', (field) => field.value), noteText);
}

async function remember(page) {
	await page.keyboard.down('Control');
	await page.keyboard.press('Enter');
	await page.keyboard.up('Control');
}

describe('quick note', () => {
	let run;
	before(async () => {
		run = await startWithCallLog();
	});
	after(async () => {
		await run?.stop();
	});

	it('pushes the note as typed with its preset type and closes', async () => {
		const { app } = run;
		const store = app.env.FERRYDOCK_STORE_DIR;
		const pagesBefore = storedPages(store);
		const quicknote = await openQuicknote(app, { initialType: 'person' });
		assert.equal(await quicknote.$eval('select', (select) => select.value), 'person');
		assert.equal(
			await quicknote.$eval('.hint', (hint) => hint.textContent),
			'Strg+Eingabe merken · esc schließen'
		);

		// Plain Enter made the line breaks; Ctrl+Enter saves.
		await typeNote(quicknote);
		await remember(quicknote);
		await windowGone(app, '/quicknote', 30000);

		const runs = run.pushRuns();
		assert.equal(runs.length, 1);
		assert.deepEqual(runs[0].argv.slice(-3), ['--push-text', '--type', 'person']);
		assert.equal(runs[0].stdin, noteText);
		const added = [...storedPages(store)].filter(([path]) => !pagesBefore.has(path));
		assert.equal(added.length, 1, `new pages: ${added.map(([p]) => p).join(', ')}`);
		assert.ok(added[0][1].endsWith(`---\n${noteText}`), added[0][1]);
		assert.match(added[0][1], /^type: "person"$/m);
	});
});

describe('quick note with a failing engine', () => {
	let run;
	before(async () => {
		run = await startWithCallLog({ FERRYDOCK_SCENARIO: 'fail', FERRYDOCK_SCENARIO_FLAGS: '--push-text' });
	});
	after(async () => {
		await run?.stop();
	});

	it('shows the engine’s error, keeps the window and the text, and saves again on request', async () => {
		const { app } = run;
		const quicknote = await openQuicknote(app);
		assert.equal(await quicknote.$eval('select', (select) => select.value), 'note');
		await typeNote(quicknote);
		await remember(quicknote);
		const error = await quicknote.waitForSelector('.error', { timeout: 30000 });
		assert.equal(
			await error.evaluate((line) => line.textContent),
			'Stand-in-Engine: absichtlicher Fehler bei --push-text (FERRYDOCK_SCENARIO=fail)'
		);
		assert.equal(await quicknote.$eval('textarea', (field) => field.value), noteText);
		assert.ok((await pageTargets(app)).some((url) => url.endsWith('/quicknote')));
		await screenshots(quicknote, 'quicknote');

		await remember(quicknote);
		for (let i = 0; i < 200 && run.pushRuns().length < 2; i++) await delay(50);
		assert.deepEqual(
			run.pushRuns().map((r) => r.stdin),
			[noteText, noteText]
		);
		assert.ok(!run.pushRuns()[1].argv.includes('--type'));
	});
});

describe('quick note closed while saving', () => {
	let run;
	before(async () => {
		run = await startWithCallLog({
			FERRYDOCK_SCENARIO: 'slow',
			FERRYDOCK_SCENARIO_FLAGS: '--push-text',
			FERRYDOCK_DELAY_MS: '2500'
		});
	});
	after(async () => {
		await run?.stop();
	});

	it('closes on Escape at once, and the note still arrives', async () => {
		const { app } = run;
		const store = app.env.FERRYDOCK_STORE_DIR;
		const pagesBefore = storedPages(store);
		const quicknote = await openQuicknote(app);
		await typeNote(quicknote);
		await remember(quicknote);
		await quicknote.waitForFunction(() => document.querySelector('textarea')?.disabled === true, {
			timeout: 10000,
			polling: 20
		});
		// The window goes on the key's press, so its release has no page to reach.
		await quicknote.keyboard.down('Escape').catch((error) => assert.match(error.message, /Target closed/));
		await windowGone(app, '/quicknote');
		const arrived = () => [...storedPages(store)].filter(([path]) => !pagesBefore.has(path));
		assert.equal(arrived().length, 0, 'the window closed only after the engine had finished');

		// The answer to the page that is gone must not harm the application.
		for (let i = 0; i < 300 && arrived().length === 0; i++) await delay(50);
		assert.equal(arrived().length, 1);
		assert.ok(arrived()[0][1].endsWith(`---\n${noteText}`));
		await delay(300);
		assert.deepEqual(await invoke(app.page, 'quicknote_take_type'), { ok: true, value: '' });
	});
});
