// The brain browser's trash while an item is being restored: the engine's restore never ends, so
// the sheet stays busy for as long as the test looks at it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
	buttonLabelled,
	changeSettings,
	inColourScheme,
	pushNote,
	runEngine,
	screenshots,
	startParloom,
	uiTexts,
	unreadable
} from '../harness.mjs';

const base = { id: 'team', name: 'Team-Brain', url: 'https://team.brain.example' };

// Moves a page of the stand-in knowledge base into its trash, as a delete in the browser does.
function trash(home, slug) {
	runEngine(home, base.url, ['--delete-page', slug]);
}

describe('brain browser trash while an item is restored', () => {
	let app;
	before(async () => {
		app = await startParloom({ env: { FERRYDOCK_SCENARIO: 'hang', FERRYDOCK_SCENARIO_FLAGS: '--restore-page' } });
		await changeSettings(app.page, (settings) => ({
			...settings,
			language: 'de',
			gbrain_profiles: [{ ...settings.gbrain_profiles[0], ...base }],
			default_gbrain: base.id
		}));
		pushNote(app.home, base.url, 'Projekt Atlas\n\nZeitplan und Aufgaben.');
		for (const text of ['Reisebericht\n\nPorto im Mai.', 'Einkauf\n\nBirnen und Äpfel.']) {
			trash(app.home, pushNote(app.home, base.url, text));
		}
		// The page's language comes from the settings saved above.
		await app.page.reload();
		await app.page.waitForFunction(() => typeof window.__parloom?.invoke === 'function');
	});
	after(async () => {
		await app?.stop();
	});

	it('keeps the busy restore button and the others readable in both schemes', async () => {
		const { page } = app;
		await (await buttonLabelled(page, '.toolbar .segments', ['Brain'])).click();
		await (await buttonLabelled(page, '.maintenance', uiTexts('trash.button'))).click();
		await page.waitForFunction(() => document.querySelectorAll('[role="dialog"] li').length === 2);
		await (await buttonLabelled(page, '[role="dialog"] li', uiTexts('trash.restore'))).click();
		const busy = await buttonLabelled(page, '[role="dialog"] li', uiTexts('trash.restoring'));
		const waiting = await buttonLabelled(page, '[role="dialog"] li', uiTexts('trash.restore'));
		assert.ok(await busy.evaluate((b) => b.disabled), 'the busy restore button is disabled');
		assert.ok(await waiting.evaluate((b) => b.disabled), 'no second restore starts meanwhile');
		for (const scheme of ['light', 'dark']) {
			await inColourScheme(page, scheme, async () => {
				assert.equal(await unreadable(busy), '', `${scheme}: the busy restore button`);
				assert.equal(await unreadable(waiting), '', `${scheme}: the restore button that waits`);
			});
		}
		await screenshots(page, 'brain-trash-restoring');
	});
});
