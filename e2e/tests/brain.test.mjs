import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { changeSettings, invoke, pushNote, startParloom } from '../harness.mjs';

const bases = [
	{ id: 'team', name: 'Team-Brain', url: 'https://team.brain.example' },
	{ id: 'privat', name: 'Privat', url: 'https://privat.brain.example' }
];

// Polls a condition for up to ten seconds.
async function until(condition) {
	for (let i = 0; i < 400 && !condition(); i++) await new Promise((r) => setTimeout(r, 25));
	assert.equal(condition(), true, 'condition not reached in time');
}

describe('questions to the knowledge bases', () => {
	const logDir = mkdtempSync(join(tmpdir(), 'parloom-e2e-calls-'));
	const callLog = join(logDir, 'calls.jsonl');
	let app;
	let porto;
	before(async () => {
		app = await startParloom({
			env: { FERRYDOCK_SCENARIO: 'hang', FERRYDOCK_SCENARIO_FLAGS: '--dossier', FERRYDOCK_CALL_LOG: callLog }
		});
		await changeSettings(app.page, (current) => ({
			...current,
			gbrain_profiles: bases.map((b) => ({ ...current.gbrain_profiles[0], ...b })),
			default_gbrain: 'team'
		}));
		porto = pushNote(app.home, bases[0].url, 'Reise nach Porto\nDer Flug nach Porto geht am Freitag um 7 Uhr.');
		pushNote(app.home, bases[1].url, 'Einkauf\nBirnen und Äpfel');
	});
	after(async () => {
		await app?.stop();
		rmSync(logDir, { recursive: true, force: true });
	});

	it('answers one question from the chosen knowledge base', async () => {
		const answer = await invoke(app.page, 'brain_think', { profile: 'team', question: 'Wann geht der Flug nach Porto?' });
		assert.equal(answer.ok, true, answer.error);
		const parsed = JSON.parse(answer.value);
		assert.deepEqual(parsed.citations, [porto]);
		assert.match(parsed.answer, /Freitag um 7 Uhr/);

		const other = await invoke(app.page, 'brain_think', { profile: 'privat', question: 'Wann geht der Flug nach Porto?' });
		assert.deepEqual(JSON.parse(other.value).citations, [], 'the other knowledge base knows nothing of it');
	});

	it('asks every knowledge base at once, in settings order', async () => {
		const answer = await invoke(app.page, 'brain_think_all', { question: 'Porto oder Birnen?' });
		assert.equal(answer.ok, true, answer.error);
		assert.deepEqual(
			answer.value.map(({ profile, name, ok, error }) => ({ profile, name, ok, error })),
			bases.map(({ id, name }) => ({ profile: id, name, ok: true, error: '' }))
		);
		const [team, privat] = answer.value.map((entry) => JSON.parse(entry.answer));
		assert.deepEqual(team.citations, [porto]);
		assert.match(privat.answer, /Birnen/);
	});

	it('keeps one question at a time, and cancels the running one', async () => {
		// The stand-in engine hangs on every dossier (see before()), so it holds the slot.
		const hanging = invoke(app.page, 'brain_dossier', { profile: 'team', name: 'Anna' });
		await until(() => existsSync(callLog) && readFileSync(callLog, 'utf8').includes('"--dossier"'));
		const busy = await invoke(app.page, 'brain_think', { profile: 'team', question: 'Porto?' });
		assert.deepEqual(busy, { ok: false, error: 'Es läuft bereits eine Anfrage' });

		assert.deepEqual(await invoke(app.page, 'brain_think_cancel'), { ok: true, value: null });
		assert.deepEqual(await hanging, { ok: false, error: 'Anfrage wurde abgebrochen' });
		const again = await invoke(app.page, 'brain_think', { profile: 'team', question: 'Porto?' });
		assert.equal(again.ok, true, again.error);
	});

	it('lists pages of every knowledge base and reads one page', async () => {
		const lists = await invoke(app.page, 'brain_list_pages_all', { query: '  Porto ' });
		assert.equal(lists.ok, true, lists.error);
		assert.deepEqual(
			lists.value.map((entry) => JSON.parse(entry.answer).map((row) => row.slug)),
			[[porto], []]
		);
		const page = await invoke(app.page, 'brain_get_page', { profile: 'team', slug: porto });
		assert.equal(page.ok, true, page.error);
		assert.match(JSON.parse(page.value).content, /Flug nach Porto/);
	});
});
