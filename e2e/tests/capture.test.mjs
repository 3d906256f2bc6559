import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invoke, startParloom } from '../harness.mjs';

// The Markdown pages of every stand-in knowledge base below the store folder.
function storedNotes(store) {
	if (!existsSync(store)) return [];
	return readdirSync(store).flatMap((folder) =>
		readdirSync(join(store, folder))
			.filter((name) => name.endsWith('.md'))
			.map((name) => readFileSync(join(store, folder, name), 'utf8'))
	);
}

describe('capture of a Markdown file', () => {
	let app;
	before(async () => {
		app = await startParloom();
	});
	after(async () => {
		await app?.stop();
	});

	it('goes from start_session through the decision into the knowledge base and the history', async () => {
		const { page, home } = app;
		const inbox = join(home, 'in');
		mkdirSync(inbox);
		const file = join(inbox, 'notiz.md');
		writeFileSync(file, '# Einkaufsliste\n\nÄpfel und Birnen\n');

		await page.evaluate(() => {
			window.__events = [];
			return window.__parloom.listen('engine-event', (e) => window.__events.push(e)).then(() => true);
		});
		const started = await invoke(page, 'start_session', { files: [file] });
		assert.equal(started.ok, true, started.error);
		const session = started.value;

		const preview = await page.waitForFunction(
			(id) => window.__events.find((e) => e.event === 'preview_ready' && e.session === id),
			{ timeout: 30000, polling: 50 },
			session
		);
		const card = await preview.jsonValue();
		assert.equal(card.file, file);
		assert.equal(card.name, 'notiz.md');
		assert.equal(card.content, '# Einkaufsliste\n\nÄpfel und Birnen\n');

		const confirmed = await invoke(page, 'confirm_decision', {
			session,
			decision: 'push',
			context: '',
			pushType: 'note',
			priority: false
		});
		assert.deepEqual(confirmed, { ok: true, value: null });

		await page.waitForFunction(
			(id) => window.__events.some((e) => e.event === 'session_done' && e.session === id),
			{ timeout: 30000, polling: 50 },
			session
		);
		const kinds = await page.evaluate(
			(id) => window.__events.filter((e) => e.session === id).map((e) => e.event),
			session
		);
		assert.deepEqual(kinds, ['session_started', 'preview_ready', 'pushed', 'session_done']);

		const notes = storedNotes(join(home, 'brains'));
		assert.equal(notes.length, 1);
		assert.match(notes[0], /^title: "Einkaufsliste"$/m);
		assert.ok(notes[0].endsWith('---\n# Einkaufsliste\n\nÄpfel und Birnen\n'), notes[0]);

		const history = await invoke(page, 'get_history');
		assert.equal(history.ok, true, history.error);
		assert.equal(history.value.length, 1);
		const [record] = history.value;
		assert.equal(record.status, 'ok');
		assert.equal(record.file, file);
		assert.equal(record.name, 'notiz.md');
		assert.equal(record.slug, 'einkaufsliste');
		assert.equal(record.has_content, true);
		assert.equal(record.id, 0);

		const entry = await invoke(page, 'get_history_entry', { id: 0 });
		assert.equal(entry.value.content, '# Einkaufsliste\n\nÄpfel und Birnen\n');
	});
});
