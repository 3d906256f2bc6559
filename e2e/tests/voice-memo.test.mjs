import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { dataDir, installStandInTranscription, invoke, logLines, speechWav, startParloom, storedPages, until } from '../harness.mjs';

// A voice memo pushed through start_session: transcribed on the stand-in transcription server,
// handed to the stand-in engine as a transcript, and named by its own path everywhere the user
// sees it. The application's temp folder is this test's own, so what it leaves there shows.
describe('voice memo in a capture session', () => {
	let app;
	let work;
	let temp;
	let calls;
	let requests;
	before(async () => {
		work = mkdtempSync(join(tmpdir(), 'parloom-memo-e2e-'));
		temp = join(work, 'tmp');
		mkdirSync(temp);
		calls = join(work, 'engine-calls.log');
		requests = join(work, 'transcribe-requests.log');
		app = await startParloom({
			env: { TMPDIR: temp, FERRYDOCK_CALL_LOG: calls, PARLOOM_STANDIN_LLAMA_REQUEST_LOG: requests },
			settings: { language: 'de' },
			prepareHome: installStandInTranscription
		});
	});
	after(async () => {
		await app?.stop();
		if (work) rmSync(work, { recursive: true, force: true });
	});

	it('pushes the transcript in the memo’s place and names the memo in the events and the history', async () => {
		const { page, home } = app;
		const inbox = join(home, 'in');
		mkdirSync(inbox);
		// 25 s at 48 kHz: two pieces on the server (20 s and a 5 s tail), after the conversion.
		const memo = join(inbox, 'Besprechung Montag.wav');
		writeFileSync(memo, speechWav([{ voice: 25 }]));
		const broken = join(inbox, 'Kaputt.m4a');
		writeFileSync(broken, 'kein Audio');
		const note = join(inbox, 'notiz.md');
		writeFileSync(note, '# Einkaufsliste\n\nÄpfel und Birnen\n');

		// The server first, so that a start refused while another run's server holds the fixed
		// port for a moment can be tried again; the memo pass then uses this run's server.
		for (let attempt = 1; ; attempt++) {
			const server = await invoke(page, 'start_transcription');
			if (server.ok) break;
			if (attempt === 5 || !String(server.error).includes('8768')) assert.fail(`no transcription server: ${server.error}`);
			await new Promise((r) => setTimeout(r, 3000));
		}
		await page.evaluate(() => {
			window.__events = [];
			return window.__parloom.listen('engine-event', (e) => window.__events.push(e)).then(() => true);
		});
		const started = await invoke(page, 'start_session', { files: [memo, broken, note] });
		assert.equal(started.ok, true, started.error);
		const session = started.value;

		const previewed = (count) =>
			page.waitForFunction(
				(id, n) => window.__events.filter((e) => e.event === 'preview_ready' && e.session === id).length >= n,
				{ timeout: 30000, polling: 50 },
				session,
				count
			);
		const push = async () =>
			assert.deepEqual(
				await invoke(page, 'confirm_decision', { session, decision: 'push', context: '', pushType: 'note', priority: false }),
				{ ok: true, value: null }
			);
		await previewed(1);

		// The engine runs on the transcript and the document only, the transcript in the memo's place.
		const run = logLines(calls).find((call) => call.argv.includes('--app-events'));
		assert.ok(run, 'the engine was started for the session');
		const files = run.argv.slice(run.argv.indexOf('--app-events') + 1);
		assert.equal(files.length, 2, JSON.stringify(files));
		const [transcript] = files;
		assert.equal(files[1], note);
		assert.equal(basename(transcript), 'Besprechung Montag.txt');
		assert.match(basename(dirname(transcript)), /^parloom-memo-[A-Za-z0-9]{6}$/);
		assert.equal(dirname(dirname(transcript)), temp);

		const transcribed = logLines(requests);
		assert.deepEqual(
			transcribed.map((request) => [request.n, request.audio_ms, request.instruction, request.max_tokens]),
			[
				[1, 20000, 'Transkribiere dieses Audio wörtlich.', 1024],
				[2, 5000, 'Transkribiere dieses Audio wörtlich.', 1024]
			]
		);
		const text = 'Abschnitt 1: 20000 ms Abschnitt 2: 5000 ms';
		// While the engine works on it, the transcript is there.
		assert.equal(readFileSync(transcript, 'utf8'), text);

		await push();
		await previewed(2);
		await push();
		await page.waitForFunction(
			(id) => window.__events.some((e) => e.event === 'session_done' && e.session === id),
			{ timeout: 30000, polling: 50 },
			session
		);

		const seen = await page.evaluate((id) => window.__events.filter((e) => e.session === id), session);
		assert.deepEqual(
			seen.map((e) => [e.event, e.file ?? null, e.name ?? null]),
			[
				['failed', broken, 'Kaputt.m4a'],
				['session_started', null, null],
				['preview_ready', memo, 'Besprechung Montag.wav'],
				['pushed', memo, 'Besprechung Montag.wav'],
				['preview_ready', note, 'notiz.md'],
				['pushed', note, 'notiz.md'],
				['session_done', null, null]
			]
		);
		assert.match(seen[0].error, /^Sprachmemo-Transkription fehlgeschlagen: /);
		assert.deepEqual(seen[1].files, [memo, note]);
		assert.equal(seen[2].content, text);
		assert.ok(!JSON.stringify(seen).includes(transcript), 'no event names the transcript');

		// The history lists the memos by their own names, the transcript as the memo's content.
		const history = logLines(join(dataDir(home), 'history.jsonl'));
		assert.deepEqual(
			history.map((record) => [record.file, record.name, record.status]),
			[
				[broken, 'Kaputt.m4a', 'failed'],
				[memo, 'Besprechung Montag.wav', 'ok'],
				[note, 'notiz.md', 'ok']
			]
		);
		assert.equal(history[1].content, text);
		const listed = await invoke(page, 'get_history');
		assert.equal(listed.ok, true, listed.error);
		assert.deepEqual(
			listed.value.map((record) => record.name),
			['notiz.md', 'Besprechung Montag.wav', 'Kaputt.m4a']
		);

		const stored = [...storedPages(join(home, 'brains')).values()];
		assert.ok(
			stored.some((page) => page.endsWith(`---\n${text}`)),
			'the transcript is stored in the knowledge base'
		);

		// Nothing of the memo stays in the temp folder: neither the transcript folder, nor the
		// conversion file, nor the request bodies. The transcripts go right after the end event.
		await until(() => !existsSync(dirname(transcript)), 'the transcript folder is gone', 5000);
		assert.deepEqual(readdirSync(temp).filter((name) => name.startsWith('parloom-')), []);
	});
});
