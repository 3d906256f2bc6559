import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import {
	installStandInTranscription,
	invoke,
	logLines,
	openDialog,
	processTree,
	screenshots,
	speechWav,
	startParloom,
	startXvfb,
	storedPages,
	uiTexts,
	until,
	windowPage
} from '../harness.mjs';

// The meeting companion in the real window under Xvfb: the microphone is the web engine's fake
// capture device playing a WAV file, the Calendar, the engine and the transcription server are
// the stand-ins.
const run = promisify(execFile);

// A PNG header of 320×200, which the stand-in engine describes.
const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 1, 64, 0, 0, 0, 200, 8, 2, 0, 0, 0];

// Opens a tap on the microphone in `page` and reports what reached the audio graph in 1.5 s.
function tapMicrophone(page) {
	return page.evaluate(async () => {
		try {
			const stream = await navigator.mediaDevices.getUserMedia({
				audio: { echoCancellation: true, noiseSuppression: true }
			});
			const ctx = new AudioContext();
			const source = ctx.createMediaStreamSource(stream);
			const proc = ctx.createScriptProcessor(4096, 1, 1);
			let blocks = 0;
			let peak = 0;
			proc.onaudioprocess = (event) => {
				blocks += 1;
				for (const v of event.inputBuffer.getChannelData(0)) peak = Math.max(peak, Math.abs(v));
			};
			const mute = ctx.createGain();
			mute.gain.value = 0;
			source.connect(proc);
			proc.connect(mute);
			mute.connect(ctx.destination);
			await new Promise((r) => setTimeout(r, 1500));
			const state = ctx.state;
			stream.getTracks().forEach((track) => track.stop());
			await ctx.close();
			return { blocks, peak, state, rate: ctx.sampleRate };
		} catch (error) {
			return { error: error.name };
		}
	});
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Pastes `bytes` into the notes as an image file and waits until its analysis is in the notes.
async function pasteImage(page, bytes) {
	await page.evaluate((image) => {
		const data = new DataTransfer();
		data.items.add(new File([new Uint8Array(image)], 'shot.png', { type: 'image/png' }));
		const notes = document.querySelector('textarea.notes');
		notes.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
	}, bytes);
	await page.waitForFunction(() => document.querySelector('textarea.notes').value.includes('### 📸 Screenshot ('), {
		timeout: 30000,
		polling: 100
	});
}

async function pressCtrlEnter(page) {
	await page.keyboard.down('Control');
	await page.keyboard.press('Enter');
	await page.keyboard.up('Control');
}

// Starts the recording; a start refused because another run's server holds the fixed port for
// a moment is tried again.
async function startRecording(page) {
	for (let attempt = 1; ; attempt++) {
		await page.click('.recording .rec-row button');
		const outcome = await page.waitForFunction(
			() =>
				document.querySelector('.recording .rec-row button.recording')
					? 'recording'
					: document.querySelector('.recording .err-line')?.textContent,
			{ timeout: 30000, polling: 100 }
		);
		const value = await outcome.jsonValue();
		if (value === 'recording') return;
		if (attempt === 5 || !value.includes('8768')) assert.fail(`the recording did not start: ${value}`);
		await delay(3000);
	}
}

describe('meeting companion', () => {
	let xvfb;
	let app;
	let calendar;
	let work;
	let requests;
	const x11 = () => ({ ...process.env, DISPLAY: xvfb.display });
	const env = () => ({
		QT_QPA_PLATFORM: 'xcb',
		DISPLAY: xvfb.display,
		PARLOOM_STANDIN_CALENDAR: calendar,
		PARLOOM_STANDIN_LLAMA_REQUEST_LOG: requests,
		QTWEBENGINE_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${join(work, 'speech.wav')}`
	});
	const setCalendar = (events) =>
		writeFileSync(calendar, JSON.stringify({ calendars: [{ name: 'Arbeit', events }] }));

	before(async () => {
		xvfb = await startXvfb();
		work = mkdtempSync(join(tmpdir(), 'parloom-meeting-'));
		calendar = join(work, 'calendar.json');
		requests = join(work, 'transcribe-requests.log');
		// The fake device plays the file in a loop: each round is one stretch of speech and a
		// pause long enough for the recorder to cut a piece there (it needs 0.7 s of blocks below
		// the voice level after 8 s).
		writeFileSync(join(work, 'speech.wav'), speechWav([{ voice: 8.5 }, { silence: 1.2 }]));
		setCalendar([]);
		// The server and its models in place, so the recording section offers the record button.
		app = await startParloom({ env: env(), settings: { language: 'de' }, prepareHome: installStandInTranscription });
	});
	after(async () => {
		await app?.stop();
		await xvfb?.stop();
		if (work) rmSync(work, { recursive: true, force: true });
	});

	let page;
	it('start_meeting_for_event opens the window and prefills it', async () => {
		assert.deepEqual(
			await invoke(app.page, 'start_meeting_for_event', { title: 'Kundentermin', participants: ['Dora', 'Emil'] }),
			{ ok: true, value: null }
		);
		page = await windowPage(app, '/meeting');
		await page.waitForFunction(
			() =>
				document.querySelector('input.title')?.value === 'Kundentermin' &&
				document.querySelector('textarea.participants')?.value === 'Dora, Emil',
			{ timeout: 15000, polling: 50 }
		);
	});

	it('the meeting window hears the fake microphone offscreen; the main window gets no microphone', async () => {
		const heard = await tapMicrophone(page);
		assert.equal(heard.error, undefined, JSON.stringify(heard));
		assert.equal(heard.state, 'running');
		assert.ok(heard.blocks >= 5, JSON.stringify(heard));
		assert.ok(heard.peak > 0.1, JSON.stringify(heard));
		assert.deepEqual(await tapMicrophone(app.page), { error: 'NotAllowedError' });
	});

	it('a pasted image becomes a screenshot section of the notes', async () => {
		await page.focus('textarea.notes');
		await page.keyboard.type('Agenda besprochen.');
		await pasteImage(page, png);
		const notes = await page.$eval('textarea.notes', (field) => field.value);
		assert.match(notes, /^Agenda besprochen\.\n\n### 📸 Screenshot \(\d\d:\d\d\)\n\n.*PNG-Bild, 320×200 Pixel/s);
		assert.ok(!notes.includes('⟦'));
	});

	it('an attachment picked in the dialog is pushed as a note of its own', async () => {
		const file = join(app.home, 'Protokoll.md');
		writeFileSync(file, '# Protokoll\n\nBeschlüsse der Runde.\n');
		const dialog = await openDialog(page, () => page.waitForSelector('.attachments .head button'), {
			display: xvfb.display,
			service: 'dialog.openFiles',
			titles: ['Open', 'Öffnen', 'Datei öffnen', 'Dateien öffnen']
		});
		await run('xdotool', ['windowfocus', '--sync', dialog], { env: x11() });
		await run('xdotool', ['type', '--delay', '20', file], { env: x11() });
		await run('xdotool', ['key', 'Return'], { env: x11() });
		const slug = await page.waitForFunction(() => document.querySelector('.attachment code.state')?.textContent.trim(), {
			timeout: 30000,
			polling: 100
		});
		assert.equal(await slug.jsonValue(), 'protokoll');
		assert.equal(await page.$eval('.attachment .name', (name) => name.title), file);
		await page.waitForSelector('.recording .rec-row button');
		await screenshots(page, 'meeting-editing');
	});

	it('the preparation opens below the participants, which keep their size', async () => {
		const participants = await page.waitForSelector('textarea.participants');
		const height = () => participants.evaluate((field) => field.getBoundingClientRect().height);
		const before = await height();
		const prepare = await page.waitForFunction(
			(labels) => [...document.querySelectorAll('.prep-row button')].find((b) => labels.includes(b.textContent.trim())),
			{ timeout: 30000, polling: 50 },
			uiTexts('meeting.prep.button')
		);
		await prepare.click();
		await page.waitForSelector('.panel.prep', { timeout: 30000 });
		assert.equal(await height(), before);
		await screenshots(page, 'meeting-prep');
		await page.click('.panel.prep .close-prep');
	});

	it('a recording from the fake microphone is transcribed piece by piece, in recording order', async () => {
		await startRecording(page);
		// Two pieces cut at the pauses of the first two rounds; the stop in the speech of the third
		// sends what it holds as the last piece.
		await page.waitForFunction(() => (document.querySelector('textarea.transcript')?.value.match(/Abschnitt \d+:/g) ?? []).length >= 2, {
			timeout: 45000,
			polling: 100
		});
		// Into the speech of the third round, where the level meter moves.
		await delay(1000);
		await screenshots(page, 'meeting-recording');
		await delay(1000);
		await page.click('.recording .rec-row button.recording');
		await page.waitForFunction(() => !document.querySelector('.recording').textContent.includes('werden transkribiert'), {
			timeout: 30000,
			polling: 100
		});
		const log = logLines(requests);
		assert.ok(log.length >= 2, JSON.stringify(log));
		assert.deepEqual(
			log.map((request) => request.n),
			log.map((_, i) => i + 1)
		);
		// Each piece answers with its request's number and its audio's length, so the page shows the
		// WAV files the server got in the order it got them.
		const transcript = await page.$eval('textarea.transcript', (field) => field.value);
		assert.equal(transcript, log.map((request) => `Abschnitt ${request.n}: ${request.audio_ms} ms`).join(' '));
		for (const request of log) {
			assert.equal(request.instruction, 'Transkribiere dieses Audio.');
			assert.equal(request.max_tokens, 768);
		}
		for (const request of log.slice(0, 2)) {
			assert.ok(request.audio_ms >= 8000 && request.audio_ms < 20000, `a piece cut at a pause: ${request.audio_ms} ms`);
		}
		assert.equal(await page.$('.recording .err-line, .recording .warn-line'), null);
	});

	it('finishing with Ctrl+Enter writes one meeting note and shows the success view', async () => {
		await page.focus('textarea.notes');
		await pressCtrlEnter(page);
		await page.waitForSelector('.success', { timeout: 60000 });
		const slug = await page.$eval('.success .slug', (code) => code.textContent.trim());
		const notes = [...storedPages(join(app.home, 'brains')).entries()];
		const note = notes.find(([name]) => name.endsWith(`/${slug.split('/').pop()}.md`));
		assert.ok(note, `the meeting note ${slug} is stored among ${notes.map(([n]) => n).join(', ')}`);
		assert.match(note[1], /Kundentermin/);
		assert.match(note[1], /Agenda besprochen\./);
		assert.match(note[1], /### 📸 Screenshot/);
		assert.match(note[1], /Dora/);
		assert.match(note[1], /\[\[.+\]\]/, 'the attachment is linked');
		assert.match(note[1], /## Transkript\n\nAbschnitt 1: \d+ ms Abschnitt 2: \d+ ms/);
		assert.equal(await page.evaluate(() => localStorage.getItem('parloom-meeting-draft')), null);
		await screenshots(page, 'meeting-success');
	});

	it('a fresh meeting takes the running calendar event', async () => {
		setCalendar([{ title: 'Weekly Sync', start: -600, end: 1800, attendees: ['Anna', 'Ben'] }]);
		await page.click('.success .actions button.primary');
		await page.reload();
		await page.waitForFunction(
			() =>
				document.querySelector('input.title')?.value === 'Weekly Sync' &&
				document.querySelector('textarea.participants')?.value === 'Anna, Ben',
			{ timeout: 30000, polling: 100 }
		);
	});

	it('the draft survives a restart', async () => {
		await page.focus('textarea.notes');
		await page.keyboard.type('Bleibt über den Neustart.');
		await page.waitForFunction(
			() => JSON.parse(localStorage.getItem('parloom-meeting-draft') ?? '{}').notes === 'Bleibt über den Neustart.',
			{ timeout: 10000, polling: 50 }
		);
		const home = app.home;
		await app.stop({ keepHome: true });
		app = await startParloom({ env: env(), settings: { language: 'de' }, home });
		assert.deepEqual(await invoke(app.page, 'open_meeting_window'), { ok: true, value: null });
		page = await windowPage(app, '/meeting');
		await page.waitForFunction(
			() =>
				document.querySelector('textarea.notes')?.value === 'Bleibt über den Neustart.' &&
				document.querySelector('input.title')?.value === 'Weekly Sync',
			{ timeout: 30000, polling: 100 }
		);
	});
});

describe('meeting companion while the note is written', () => {
	// The engine hangs on the meeting note until the test ends that run itself.
	let app;
	let page;
	before(async () => {
		app = await startParloom({
			env: { FERRYDOCK_SCENARIO: 'hang', FERRYDOCK_SCENARIO_FLAGS: '--push-meeting' },
			settings: { language: 'de' },
			prepareHome: installStandInTranscription
		});
		assert.deepEqual(await invoke(app.page, 'open_meeting_window'), { ok: true, value: null });
		page = await windowPage(app, '/meeting');
		await page.waitForSelector('.recording .rec-row button', { timeout: 30000 });
	});
	after(async () => {
		// The hanging run is in a process group of its own, which stopping the application leaves.
		const hanging = app && meetingRun();
		if (hanging) process.kill(hanging, 'SIGKILL');
		await app?.stop();
	});

	const meetingRun = () =>
		processTree(app.pid).find((pid) => {
			try {
				return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes('--push-meeting');
			} catch {
				return false;
			}
		});
	const enabledControls = () =>
		page.$$eval('.meeting input, .meeting textarea, .meeting button', (controls) =>
			controls.filter((control) => !control.disabled).map((control) => control.outerHTML.slice(0, 80))
		);
	const finishButtonReads = (label) =>
		page.waitForFunction(
			(text) => document.querySelector('footer button')?.textContent.trim() === text,
			{ timeout: 30000, polling: 50 },
			label
		);

	it('takes no edits while "Speichere …" shows, and gives them back when the run fails', async () => {
		await page.click('input.title', { clickCount: 3 });
		await page.keyboard.type('Quartalsplanung');
		await page.focus('textarea.participants');
		await page.keyboard.type('Dora, Emil');
		await page.focus('textarea.notes');
		await page.keyboard.type('Budget steht.');
		await pasteImage(page, png);
		const notes = await page.$eval('textarea.notes', (field) => field.value);

		await page.focus('textarea.notes');
		await pressCtrlEnter(page);
		await finishButtonReads('Speichere …');
		assert.deepEqual(await enabledControls(), []);
		await page.click('textarea.notes');
		await page.keyboard.type('zu spät');
		assert.equal(await page.$eval('textarea.notes', (field) => field.value), notes);
		await screenshots(page, 'meeting-finishing');

		await until(meetingRun, 'the engine run of the meeting note');
		// Killed, the run leaves no error text behind: the page simply takes edits again.
		process.kill(meetingRun(), 'SIGKILL');
		await finishButtonReads('Terminbegleitung beenden');
		// Back in the notes, where Ctrl+Enter was pressed, ready for the next word.
		assert.equal(await page.evaluate(() => document.activeElement?.matches('textarea.notes:enabled')), true);
		const draft = await page.evaluate(() => JSON.parse(localStorage.getItem('parloom-meeting-draft')));
		assert.equal(draft.notes, notes);
	});
});
