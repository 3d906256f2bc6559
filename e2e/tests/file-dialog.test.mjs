// The toolkit's file dialog over a French page, read as a screen reader reads it: its list gives
// sizes, dates and the folder type in French, as its title, labels and buttons do. The dialog is
// real, so the run uses Xvfb, a session bus of its own with the accessibility bus, and xdotool.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { buttonLabelled, openDialog, startAccessibilityBus, startParloom, startXvfb, uiText, until } from '../harness.mjs';

const run = promisify(execFile);

// A folder and a file of 12 bytes in the home, where the dialog opens, both last changed then.
const changed = new Date(2024, 2, 5, 14, 7);

describe('the file dialog over a French page', () => {
	let xvfb;
	let bus;
	let app;
	before(async () => {
		xvfb = await startXvfb();
		bus = await startAccessibilityBus(xvfb.display);
		app = await startParloom({
			settings: { language: 'fr' },
			env: { QT_QPA_PLATFORM: 'xcb', DISPLAY: xvfb.display, ...bus.env },
			prepareHome: (home) => {
				mkdirSync(join(home, 'Unterlagen'));
				writeFileSync(join(home, 'notiz.md'), '# Notiz\nText');
				for (const name of ['Unterlagen', 'notiz.md']) utimesSync(join(home, name), changed, changed);
			}
		});
	});
	after(async () => {
		await app?.stop();
		await bus?.stop();
		await xvfb?.stop();
	});

	// The rows of the file list in the toolkit's dialog open now, each as its cells' texts.
	async function dialogRows() {
		for (const application of await bus.children()) {
			for (const window of await bus.children(application)) {
				if ((await bus.role(window)) !== 'dialog') continue;
				const below = [window];
				while (below.length > 0) {
					const node = below.shift();
					if ((await bus.role(node)) !== 'tree') {
						below.push(...(await bus.children(node)));
						continue;
					}
					const cells = [];
					for (const cell of await bus.children(node)) cells.push({ role: await bus.role(cell), text: await bus.name(cell) });
					const columns = cells.filter((cell) => cell.role === 'column header').length;
					const items = cells.filter((cell) => cell.role === 'tree item').map((cell) => cell.text);
					return Array.from({ length: items.length / columns }, (_, row) => items.slice(row * columns, (row + 1) * columns));
				}
			}
		}
		return [];
	}

	it('lists sizes, dates and the folder type in the page language', async () => {
		const { page } = app;
		await (await buttonLabelled(page, '.toolbar .segments', [uiText('toolbar.chat', 'fr')])).click();
		const dialog = await openDialog(page, () => buttonLabelled(page, '.composer', [uiText('chat.attach', 'fr')]), {
			display: xvfb.display,
			service: 'dialog.openFiles',
			titles: ['Ouvrir']
		});

		// A folder's name, type and date; a file's name, size and date (its type is the system's
		// description of its format, in the system's language). In name order: the toolkit may not
		// have sorted the folder first yet, and its order is not what is asked here.
		const shown = (rows) =>
			rows
				.filter(([name]) => ['Unterlagen', 'notiz.md'].includes(name))
				.map(([name, size, type, date]) => [name, size === '' ? type : size, date].join(' | '))
				.sort();
		let rows = [];
		await until(async () => {
			rows = shown(await dialogRows());
			return rows.length === 2 && rows.every((row) => !row.endsWith(' | '));
		}, () => `the dialog's list, so far ${JSON.stringify(rows)}`, 60000);
		xvfb.screenshot('file-dialog-fr');
		assert.deepEqual(rows, ['Unterlagen | Dossier | 05/03/2024 14:07', 'notiz.md | 12 octets | 05/03/2024 14:07']);

		const env = { ...process.env, DISPLAY: xvfb.display };
		await run('xdotool', ['windowfocus', '--sync', dialog], { env });
		await run('xdotool', ['key', 'Escape'], { env });
		await until(async () => (await dialogRows()).length === 0, 'the dialog closed');
	});
});
