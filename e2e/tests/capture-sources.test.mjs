// Watch folders and data jobs in the running application: the inbox watcher hands a file to the
// main page, an auto-push folder chosen on the settings page pushes by itself, and the data
// section imports Notes and exports (then cancels) through the stand-ins. The folder and save
// dialogs are real, so the run uses Xvfb and xdotool.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { buttonLabelled, openDialog, press, screenshots, settingsSection, startParloom, startXvfb, storedPages, until } from '../harness.mjs';

const run = promisify(execFile);

const notes = {
	Notizen: [
		{ name: 'Einkauf', body: '<p>Milch, Brot</p>' },
		{ name: 'Reise', body: '<p>Porto im Mai</p>' }
	],
	Arbeit: [{ name: 'Quartal', body: '<p>Zahlen prüfen</p>' }]
};

// A file whose modification time lies some seconds back, so the watcher takes it at once.
function settledFile(path, text) {
	writeFileSync(path, text);
	const past = new Date(Date.now() - 10000);
	utimesSync(path, past, past);
}

const section = (page, heading) => settingsSection(page, [heading]);

function textIn(page, scope, wanted, timeout = 30000) {
	return page.waitForFunction((root, text) => root.textContent.includes(text), { timeout, polling: 50 }, scope, wanted);
}

describe('capture sources', () => {
	let xvfb;
	let app;
	const tmp = mkdtempSync(join(tmpdir(), 'parloom-e2e-tmp-'));
	const x11 = () => ({ ...process.env, DISPLAY: xvfb.display });

	// Presses the button that `findButton` gives, which asks for the folder or the save dialog
	// (`service`), then types `path` into the dialog and accepts it.
	async function answerDialog(findButton, service, path) {
		const dialog = await openDialog(app.page, findButton, {
			display: xvfb.display,
			service,
			titles: ['Find Directory', 'Verzeichnis suchen', 'Verzeichnis wählen', 'Save As', 'Speichern unter', 'Speichern als']
		});
		await run('xdotool', ['windowfocus', '--sync', dialog], { env: x11() });
		await run('xdotool', ['key', 'ctrl+a'], { env: x11() });
		await run('xdotool', ['type', '--delay', '10', path], { env: x11() });
		await run('xdotool', ['key', 'Return'], { env: x11() });
	}

	before(async () => {
		xvfb = await startXvfb();
		app = await startParloom({
			settings: { language: 'de', onboarding_done: true },
			env: {
				QT_QPA_PLATFORM: 'xcb',
				DISPLAY: xvfb.display,
				PARLOOM_STANDIN_NOTES: JSON.stringify(notes),
				// Export folders of the Notes import land here, where the test can look for leftovers.
				TMPDIR: tmp,
				// Slow enough to cancel an export while it runs.
				FERRYDOCK_DATA_SCENARIO: 'slow-items'
			}
		});
	});
	after(async () => {
		await app?.stop();
		xvfb?.stop();
		rmSync(tmp, { recursive: true, force: true });
	});

	it('takes a file saved into the default inbox to the preview', async () => {
		const { page, home } = app;
		const inbox = join(home, 'Parloom Inbox');
		assert.ok(existsSync(join(inbox, 'Importiert')), 'the watcher makes Importiert at start');
		settledFile(join(inbox, 'brief.md'), '# Brief\n\nAn die Hausverwaltung.\n');
		await page.waitForFunction(
			(name) => document.querySelector('.preview-card h2')?.textContent.trim() === name,
			{ timeout: 30000, polling: 50 },
			'brief.md'
		);
		assert.ok(existsSync(join(inbox, 'Importiert', 'brief.md')));
	});

	it('pushes by itself from an auto-push folder chosen and saved on the page', async () => {
		const { page, home } = app;
		const folder = join(home, 'Mail-Ablage');
		mkdirSync(folder);
		await (await page.waitForSelector('.toolbar .gear')).click();
		const watched = await section(page, 'Überwachte Ordner');
		await answerDialog(() => buttonLabelled(page, '.settings-page', ['+ Ordner überwachen …']), 'dialog.openFolder', folder);
		await textIn(page, watched, folder);
		const row = await page.waitForFunction(
			(root, path) => [...root.querySelectorAll('.watch-folder')].find((r) => r.textContent.includes(path)),
			{ timeout: 10000 },
			watched,
			folder
		);
		await press(await row.asElement().$('input[role="switch"]'));
		await textIn(page, watched, 'Auto-Push: pusht ohne Bestätigung');
		await press(await page.waitForSelector('.settings-footer button.primary'));
		await page.waitForFunction(() => document.querySelector('.settings-footer button.primary')?.textContent.includes('Gespeichert'), {
			timeout: 10000
		});

		const store = app.env.FERRYDOCK_STORE_DIR;
		settledFile(join(folder, 'rechnung.md'), '# Rechnung\n\nStrom, Mai.\n');
		const pushed = () => [...storedPages(store)].find(([path]) => path.endsWith('/rechnung.md'));
		await until(pushed, 'the file reached the knowledge base without a preview');
		assert.ok(existsSync(join(folder, 'Importiert', 'rechnung.md')));
		await watched.evaluate((e) => e.scrollIntoView({ block: 'start' }));
		await screenshots(page, 'settings-capture');
	});

	it('imports three notes, shows the result and leaves no export folder', async () => {
		const { page } = app;
		const data = await section(page, 'Daten');
		await press(await buttonLabelled(page, '.settings-page', ['Ordner laden']));
		await page.waitForFunction((root) => root.querySelectorAll('select option').length === 3, { timeout: 20000 }, data);
		await press(await buttonLabelled(page, '.settings-page', ['Importieren']));
		await textIn(page, data, 'Fertig: 3 ok →');
		const line = await data.$eval('.ok-line', (e) => e.textContent);
		assert.match(line, /^Fertig: 3 ok → /);
		for (let i = 0; i < 50 && readdirSync(tmp).some((n) => n.startsWith('parloom-notes-')); i++) {
			await new Promise((r) => setTimeout(r, 100));
		}
		assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith('parloom-notes-')), []);
	});

	it('an export cancelled while it runs ends as "Abgebrochen."', async () => {
		const { page, home } = app;
		const data = await section(page, 'Daten');
		await answerDialog(() => buttonLabelled(page, '.settings-page', ['Als ZIP exportieren …']), 'dialog.save', join(home, 'Gbrain-Export.zip'));
		await textIn(page, data, 'Exportiere:');
		await press(await buttonLabelled(page, '.settings-page section', ['Abbrechen']));
		await textIn(page, data, 'Abgebrochen.');
		assert.equal(await data.$eval('.err-line', (e) => e.textContent), 'Abgebrochen.');
		await data.evaluate((e) => e.scrollIntoView({ block: 'start' }));
		await screenshots(page, 'settings-capture-data');
	});
});
