// Every view of the main window at the smallest size the window allows, in French, whose texts
// run longest: nothing scrolls sideways, no control wraps its label, no placeholder or text is
// cut, and an open note has the room to be read. Long words and long translations, at the
// default size and the smallest, in every language the pages speak.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	atSize,
	buttonLabelled,
	changeSettings,
	dataDir,
	invoke,
	launchAgain,
	press,
	runEngine,
	screenshots,
	settingsSection,
	startParloom,
	uiText,
	uiTexts,
	windowGone,
	windowPage
} from '../harness.mjs';

const smallest = { width: 640, height: 560 };
const standard = { width: 960, height: 820 };
const localBase = 'local';
// The overview's names of pushes give way in their rows, each whole as its tooltip.
const overviewCut = ['.dashboard .row .name', '.dashboard .digest .names li', '.dashboard .usage .label'];

// Records as a few days of use leave them: pushed files, a failed shared text, a failed file;
// then `more`, the newest.
function historyText(more = []) {
	const day = 86_400_000;
	const now = Date.now();
	const records = [
		{ status: 'ok', name: 'Angebot Müller GmbH.md', slug: 'angebot-mueller-gmbh', method: 'markdown', chars: 2917 },
		{ status: 'ok', name: 'Protokoll Quartalsplanung.pdf', slug: 'protokoll-quartalsplanung', method: 'pdf', chars: 12840 },
		{ status: 'failed', name: 'Geteilter Text', file: 'shared-text-read', error: 'Temp-Datei nicht lesbar: No such file or directory' },
		{ status: 'failed', name: 'Reisekosten März.xlsx', error: 'Gbrain nicht erreichbar' },
		{ status: 'ok', name: 'a', slug: 'a', method: 'markdown', chars: 29 },
		...more
	];
	return records
		.map((record, i) =>
			JSON.stringify({
				aborted: false,
				chars: null,
				content: null,
				error: null,
				file: `/home/anna/Dokumente/${record.name}`,
				gbrain: '',
				method: null,
				retry: null,
				slug: null,
				ts: now - (records.length - i) * day,
				...record
			})
		)
		.join('\n') + '\n';
}

// A Parloom speaking `language` whose history holds those records and `more`.
function startWithHistory(language, more = []) {
	return startParloom({
		settings: { language },
		prepareHome: (home) => {
			mkdirSync(dataDir(home), { recursive: true });
			writeFileSync(join(dataDir(home), 'history.jsonl'), historyText(more));
		}
	});
}

// What a view shows that a window of this size must not: each as "what: where (how)". The texts
// matching `cutByDesign` give way with an ellipsis on purpose.
function layoutFaults(page, cutByDesign = []) {
	return page.evaluate((cutByDesign) => {
		const faults = [];
		const where = (element) => {
			const classes = typeof element.className === 'string' && element.className.trim() ? `.${element.className.trim().split(/\s+/).join('.')}` : '';
			const text = (element.textContent || element.getAttribute('placeholder') || '').trim().slice(0, 40);
			return `${element.tagName.toLowerCase()}${classes} "${text}"`;
		};
		const visible = (element) => {
			const box = element.getBoundingClientRect();
			return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== 'hidden';
		};
		if (document.documentElement.scrollWidth > window.innerWidth) {
			faults.push(`the window scrolls sideways: ${document.documentElement.scrollWidth} px for ${window.innerWidth}`);
		}
		// The texts an element holds itself, and where each of the lines a text is laid out on starts.
		const ownTexts = (element) => [...element.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
		const lineTops = (text) => {
			const range = document.createRange();
			range.selectNodeContents(text);
			return [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top);
		};
		const measure = document.createElement('canvas').getContext('2d');
		for (const element of document.querySelectorAll('body *')) {
			if (!visible(element)) continue;
			const style = getComputedStyle(element);
			if (['auto', 'scroll'].includes(style.overflowX) && element.scrollWidth > element.clientWidth + 1) {
				faults.push(`scrolls sideways: ${where(element)} (${element.scrollWidth} px in ${element.clientWidth})`);
			}
			// A text that gives way on purpose still shows whole as the tooltip of it or its control.
			if (style.textOverflow === 'ellipsis' && element.scrollWidth > element.clientWidth + 1) {
				const byDesign = cutByDesign.some((selector) => element.matches(selector));
				const tooltip = element.closest('[title]')?.getAttribute('title') ?? '';
				if (!byDesign) faults.push(`cut: ${where(element)} (${element.scrollWidth} px in ${element.clientWidth})`);
				else if (!tooltip.includes(element.textContent.trim())) faults.push(`cut without its whole text as a tooltip: ${where(element)}`);
			}
			// A text squeezed into a narrow column, as a flex item that its neighbours left no room
			// gets: broken inside its words, on more lines than it has words. (A long word of the
			// user's may break where it must; that takes a few lines, not a column of them.)
			if (element.getBoundingClientRect().width < 6 * parseFloat(style.fontSize)) {
				for (const text of ownTexts(element)) {
					const lines = new Set(lineTops(text).map(Math.round)).size;
					if (lines >= 4 && lines > text.textContent.trim().split(/\s+/).length) {
						faults.push(`squeezed: ${where(element)} (${lines} lines)`);
						break;
					}
				}
			}
			// A label of a control that breaks over two lines: a text of its own laid out on more than one.
			if (element.matches('button, [role=tab], .chip')) {
				for (const text of ownTexts(element)) {
					const tops = lineTops(text);
					if (tops.length > 1 && Math.max(...tops) - Math.min(...tops) > parseFloat(style.fontSize) / 2) {
						faults.push(`wraps its label: ${where(element)}`);
						break;
					}
				}
			}
			if (element.matches('input[placeholder]') && element.placeholder) {
				measure.font = style.font;
				const room = element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
				const needed = measure.measureText(element.placeholder).width;
				if (needed > room + 1) faults.push(`placeholder cut: ${where(element)} (${Math.ceil(needed)} px in ${room})`);
			}
			// A choice is as wide as a copy of it holding the chosen option alone, laid out at its
			// own width in the same place.
			const chosen = element.matches('select') && element.selectedOptions[0];
			if (chosen) {
				const copy = element.cloneNode(false);
				copy.append(new Option(chosen.text));
				copy.style.cssText = 'position: absolute; visibility: hidden; width: auto; min-width: 0; max-width: none';
				element.after(copy);
				const needed = copy.getBoundingClientRect().width;
				copy.remove();
				const room = element.getBoundingClientRect().width;
				if (needed > room + 1) faults.push(`choice cut: select "${chosen.text.slice(0, 40)}" (${Math.ceil(needed)} px in ${Math.floor(room)})`);
			}
		}
		return faults;
	}, cutByDesign);
}

// Looks at the view: its screenshots in both schemes (unless `shown` is false) with what
// axe-core finds in them, then its layout faults.
async function faultsOf(page, name, { shown = true, cutByDesign } = {}) {
	const found = [];
	if (shown) await screenshots(page, name).catch((error) => found.push(error.message));
	found.push(...(await layoutFaults(page, cutByDesign)).map((fault) => `${name}: ${fault}`));
	return found;
}

async function toolbar(page, key) {
	await (await buttonLabelled(page, '.toolbar .segments', uiTexts(key))).click();
}

describe('the main window at its smallest, in French', () => {
	let app;
	let page;
	before(async () => {
		app = await startWithHistory('fr');
		page = app.page;
		const { url } = (await page.evaluate(() => window.__parloom.invoke('get_settings', {}))).gbrain_profiles[0];
		const push = (text, type = 'note') => runEngine(app.home, url, ['--push-text', '--type', type], text);
		push(
			'Anna Berg-Schneider\n\nLeiterin Vertrieb Nord, leitet das Team Nord seit dem Frühjahr.\n\n- Anna leitet das Team Nord seit 2021\n- Anna spricht Französisch und Italienisch\n',
			'person'
		);
		push('Projekt Atlas Zeitplan Q3\n\nMeilensteine und Abhängigkeiten.', 'project');
		push('Quartalsplanung Vertrieb Süd\n\nZiele und Zahlen.');
		push('Müller GmbH\n\nKunde seit 2019.', 'company');
		await page.reload();
		await page.waitForSelector('.toolbar .segments button', { timeout: 30000 });
	});
	after(async () => {
		await app?.stop();
	});

	it('keeps every view whole at 640 × 560', async () => {
		const faults = [];
		const looksWhole = async (name, cutByDesign) => faults.push(...(await faultsOf(page, name, { cutByDesign })));
		await atSize(page, smallest, async () => {
			await page.waitForSelector('.dashboard', { timeout: 30000 });
			await looksWhole('small-overview-fr', overviewCut);

			await toolbar(page, 'toolbar.history');
			await page.waitForSelector('.history .records .record', { timeout: 30000 });
			await looksWhole('small-history-fr');

			await toolbar(page, 'toolbar.brain');
			await page.waitForSelector('.brain .row', { timeout: 30000 });
			await looksWhole('small-brain-list-fr');
			await (await page.waitForFunction(
				() => [...document.querySelectorAll('.brain .row .title')].find((t) => t.textContent.startsWith('Anna Berg')),
				{ timeout: 30000, polling: 50 }
			)).asElement().click();
			await page.waitForSelector('.page-pane .facts li', { timeout: 30000 });
			await looksWhole('small-brain-page-fr');
			const pane = await page.$eval('.page-pane', (p) => p.getBoundingClientRect().width);
			if (pane < smallest.width * 0.6) faults.push(`small-brain-page-fr: the open note has ${pane} px of ${smallest.width}`);

			await toolbar(page, 'toolbar.chat');
			await page.waitForSelector('.chat .composer textarea', { timeout: 30000 });
			await looksWhole('small-chat-fr');

			await page.click('.toolbar .gear');
			await page.waitForSelector('.settings-page section h3', { timeout: 30000 });
			await looksWhole('small-settings-fr');

			// Left with a change not saved, the settings ask first, with every answer on one line.
			const extraction = await settingsSection(page, uiTexts('settings.extraction'));
			await press(await extraction.$('input[type=number]'));
			await page.keyboard.type('0');
			await toolbar(page, 'toolbar.history');
			const question = await page.waitForSelector('.sheet[role=dialog] .answers', { timeout: 30000 });
			assert.equal(await question.$$eval('button', (answers) => answers.length), 3);
			await looksWhole('small-unsaved-question-fr');
			await (await buttonLabelled(page, '.sheet[role=dialog]', uiTexts('common.discard'))).click();
			await page.waitForSelector('.history', { timeout: 30000 });

			// A file handed to the running Parloom waits in the current push for its confirmation.
			const file = join(app.home, 'Compte rendu de la réunion trimestrielle.md');
			writeFileSync(file, '# Compte rendu\n\nDécisions et prochaines étapes.\n');
			assert.equal((await launchAgain(app, [file])).code, 0);
			await page.waitForSelector('.session .preview-card, .session', { timeout: 60000 });
			await looksWhole('small-session-fr');
		});
		assert.deepEqual(faults, []);
	});

	// The other windows at the smallest size each allows (the context chip, which has none, at its own).
	it('keeps the other windows whole at their smallest', async () => {
		const windows = [
			{ path: '/quicknote', open: () => invoke(page, 'open_quicknote_window', {}), ready: '.quicknote textarea', size: { width: 320, height: 220 } },
			{ path: '/meeting', open: () => invoke(page, 'open_meeting_window'), ready: '.meeting textarea.notes', size: { width: 420, height: 480 } },
			{
				path: '/overlay',
				open: () => launchAgain(app, ['parloom://ask?q=Qui+dirige+l%27%C3%A9quipe+Nord%C2%A0%3F']),
				ready: '.overlay .turn',
				size: { width: 480, height: 300 }
			},
			{ path: '/context', open: () => invoke(page, 'open_context_window'), ready: '.chip input', size: { width: 560, height: 540 } }
		];
		const faults = [];
		for (const { path, open, ready, size } of windows) {
			await open();
			const shown = await windowPage(app, path);
			await shown.waitForSelector(ready, { timeout: 30000 });
			await atSize(shown, size, async () => faults.push(...(await faultsOf(shown, `small${path.replace('/', '-')}-fr`))));
		}
		assert.deepEqual(faults, []);
	});
});

// Whether the text of every element matching `selector` shows whole: nothing of it cut inside its
// box, and its box inside the pane `within`, which does not scroll sideways.
function wholeIn(page, selector, within) {
	return page.evaluate(
		(selector, within) => {
			const elements = [...document.querySelectorAll(selector)];
			const pane = document.querySelector(within);
			if (elements.length === 0 || !pane) return `${selector} in ${within}: not shown`;
			const room = pane.getBoundingClientRect();
			for (const element of elements) {
				const box = element.getBoundingClientRect();
				const what = `${selector} "${element.textContent.trim().slice(0, 30)}"`;
				if (element.scrollWidth > element.clientWidth + 1) return `${what}: cut (${element.scrollWidth} px in ${element.clientWidth})`;
				if (box.left < room.left - 1 || box.right > room.right + 1) return `${what}: beyond ${within} (${box.right} px for ${room.right})`;
			}
			if (pane.scrollWidth > pane.clientWidth + 1) return `${within}: scrolls sideways (${pane.scrollWidth} px in ${pane.clientWidth})`;
			return null;
		},
		selector,
		within
	);
}

describe('long words and long translations at the default size and the smallest', () => {
	// A German compound of one word, as long as a title gets: a note's title and slug must break
	// inside it.
	const compound = 'Grundstücksverkehrsgenehmigungszuständigkeitsübertragungsverordnungsänderungsakt';
	const pushed = { status: 'ok', name: `${compound}.md`, slug: 'grundstuecksverkehrsgenehmigungszustaendigkeitsuebertragungsverordnung', method: 'markdown', chars: 52 };
	// The newest pushes under the long names that minutes and contracts come with, and a failed one
	// whose error runs longer than its row.
	const longNamed = [
		{ status: 'failed', name: 'Vertrag Müller.pdf', error: 'Gbrain nicht erreichbar: die Verbindung zu https://brain.example-company.com/mcp brach nach 30 Sekunden ab (ECONNRESET)' },
		{ status: 'ok', name: 'Protokoll der Gesellschafterversammlung der Müller Immobilien Verwaltungsgesellschaft 2024.pdf', slug: 'protokoll-gesellschafterversammlung-2024', method: 'pdf', chars: 48211 },
		{ status: 'ok', name: 'Jahresabschluss und Lagebericht der Müller Immobilien Verwaltungsgesellschaft mbH zum 31.12.2024.pdf', slug: 'jahresabschluss-2024', method: 'pdf', chars: 91022 }
	];
	const longTag = 'grundstuecksverkehrsgenehmigung';
	const sizes = [standard, smallest];
	// The languages whose texts run longest; the others are checked without pictures.
	const pictured = ['fr', 'de'];
	let app;
	let page;
	before(async () => {
		app = await startWithHistory('de', [pushed, ...longNamed]);
		page = app.page;
		const { url } = (await invoke(page, 'get_settings')).value.gbrain_profiles[0];
		const slug = runEngine(app.home, url, ['--push-text'], `${compound}\n\nZuständig ist das Landratsamt.`);
		// An earlier state of the note, whose excerpt starts with the long word.
		runEngine(app.home, url, ['--update-page'], JSON.stringify({ slug, content: `${compound}\n\nZuständig ist das Landratsamt des Kreises.` }));
		runEngine(app.home, url, ['--add-tag'], JSON.stringify({ slug, tag: longTag }));
		// Notes enough for an answer longer than the ask overlay at its smallest.
		for (const office of ['Nord', 'Süd', 'Ost']) {
			runEngine(app.home, url, ['--push-text'], `Landratsamt ${office}\n\nDas Landratsamt ${office} genehmigt den Grundstücksverkehr im Kreis ${office}, prüft die Verträge der Gemeinden und gibt die Genehmigungen an das Grundbuchamt weiter.`);
		}
		// The settings show the reranker's own address and the processing assignment with nothing to choose.
		await changeSettings(page, (settings) => ({ ...settings, scope_reranker: { endpoint_id: 'local', model: '' } }));
	});
	after(async () => {
		await app?.stop();
	});

	for (const language of ['fr', 'de', 'it', 'es', 'en']) {
		it(`keeps long names, a one-word title and the long texts of ${language} whole`, async () => {
			await changeSettings(page, (settings) => ({ ...settings, language }));
			await page.reload();
			await page.waitForSelector('.toolbar .segments button', { timeout: 30000 });
			const faults = [];
			const wholeWithin = async (name, selector, within) => {
				const fault = await wholeIn(page, selector, within);
				if (fault) faults.push(`${name}: ${fault}`);
			};
			// The view being looked at, named in a failure to get there.
			let step = '';
			const atStep = (error) => {
				error.message = `${step}: ${error.message}`;
				throw error;
			};
			for (const size of sizes) {
				const name = (view) => `${view}-${language}-${size.width}`;
				const look = { shown: pictured.includes(language) };
				await atSize(page, size, async () => {
					step = name('long-overview');
					await toolbar(page, 'toolbar.overview');
					await page.waitForSelector('.dashboard .columns .row .name', { timeout: 30000 });
					await page.$eval('.dashboard .columns', (columns) => columns.scrollIntoView({ block: 'end' }));
					faults.push(...(await faultsOf(page, name('long-overview'), { ...look, cutByDesign: overviewCut })));
					await wholeWithin(name('long-overview'), '.dashboard .columns > .panel', 'main.body');

					step = name('long-history');
					await toolbar(page, 'toolbar.history');
					const explanation = await page.waitForFunction(
						(wanted) => [...document.querySelectorAll('.history .retry .detail')].find((d) => d.textContent.trim() === wanted),
						{ timeout: 30000, polling: 50 },
						uiText('history.nothingToSend', language)
					);
					await explanation.evaluate((e) => e.classList.add('checked-explanation'));
					// A record's name and slug give way to what the row says after them, on purpose;
					// so does a failed push's error beside its button.
					const listCut = ['.history .record .name', '.history .record .slug', '.history .retry .name', '.history .retry .err-line'];
					faults.push(...(await faultsOf(page, name('long-history'), { ...look, cutByDesign: listCut })));
					await wholeWithin(name('long-history'), '.checked-explanation', '.history');

					// The record's sheet names its file in a tooltip of its cut title; its slug breaks.
					step = name('long-record');
					await (await page.waitForFunction(
						(wanted) => [...document.querySelectorAll('.history .record')].find((r) => r.querySelector('.name')?.textContent === wanted),
						{ timeout: 30000, polling: 50 },
						pushed.name
					)).asElement().click();
					await page.waitForSelector('.sheet[role=dialog] .facts', { timeout: 30000 });
					faults.push(...(await faultsOf(page, name('long-record'), { ...look, cutByDesign: [...listCut, '.sheet h2'] })));
					await wholeWithin(name('long-record'), '.sheet[role=dialog] .facts', '.sheet[role=dialog]');
					await page.keyboard.press('Escape');
					await page.waitForFunction(() => !document.querySelector('.sheet[role=dialog]'), { timeout: 30000 });

					step = name('long-note');
					await toolbar(page, 'toolbar.brain');
					await (await page.waitForFunction(
						(title) => [...document.querySelectorAll('.brain .row .title')].find((t) => t.textContent.trim() === title),
						{ timeout: 30000, polling: 50 },
						compound
					)).asElement().click();
					// The note's text read, its title as the note holds it.
					await page.waitForFunction(
						(title) =>
							document.querySelector('.page-pane .body') &&
							document.querySelector('.page-pane .page-title')?.textContent.trim() === title,
						{ timeout: 30000, polling: 50 },
						compound
					);
					// In the list beside, a long title gives way with an ellipsis on purpose, and so
					// does a long tag in the sidebar.
					const brainCut = ['.brain .row .title', '.brain .side-item .label'];
					faults.push(...(await faultsOf(page, name('long-note'), { ...look, cutByDesign: brainCut })));
					for (const part of ['.page-pane .page-title', '.page-pane .slug', '.page-pane .tags .chip']) {
						await wholeWithin(name('long-note'), part, '.brain .page');
					}

					// The note's links as a graph: its title breaks, and the sheet keeps its buttons.
					step = name('long-graph');
					await (await buttonLabelled(page, '.page-pane .actions', [uiText('brain.graph', language)])).click();
					await page.waitForSelector('.sheet[role=dialog] svg.graph:not(.dimmed)', { timeout: 30000 });
					faults.push(...(await faultsOf(page, name('long-graph'), { ...look, cutByDesign: brainCut })));
					await wholeWithin(name('long-graph'), '.sheet[role=dialog] header > *', '.sheet[role=dialog]');
					await page.keyboard.press('Escape');
					await page.waitForFunction(() => !document.querySelector('.sheet[role=dialog]'), { timeout: 30000 });

					// Its earlier states, each with an excerpt that starts with the title.
					step = name('long-versions');
					await (await buttonLabelled(page, '.page-pane .actions', [uiText('versions.button', language)])).click();
					await page.waitForSelector('.page-pane .versions .version p', { timeout: 30000 });
					await page.$eval('.page-pane .versions', (panel) => panel.scrollIntoView({ block: 'end' }));
					faults.push(...(await faultsOf(page, name('long-versions'), { ...look, cutByDesign: brainCut })));
					await wholeWithin(name('long-versions'), '.page-pane .versions .version > *', '.brain .page');
					await page.click('.page-pane .versions .panel-head .chip-x');

					// The settings' long placeholders and choices, each whole.
					step = name('long-settings');
					await page.click('.toolbar .gear');
					await page.waitForSelector('.settings-page .scope-reranker input[type=url]', { timeout: 30000 });
					const team = await buttonLabelled(page, '.settings-page', [uiText('settings.teamConnect.button', language)]);
					if ((await team.evaluate((b) => b.getAttribute('aria-expanded'))) !== 'true') await team.click();
					await page.waitForSelector('.settings-page .team-connect .secret-field input', { timeout: 30000 });
					faults.push(...(await faultsOf(page, name('long-settings'), { shown: false })));
					for (const [card, view] of [['.scope-processing', 'processing'], ['.scope-reranker', 'reranker'], ['.team-connect', 'team']]) {
						await page.$eval(`.settings-page ${card}`, (shown) => shown.scrollIntoView({ block: 'center' }));
						if (look.shown) await screenshots(page, name(`long-settings-${view}`)).catch((error) => faults.push(error.message));
					}
				}).catch(atStep);
			}

			// The ask overlay at its smallest: a long answer is reached and scrolled from the keyboard.
			const asked = launchAgain(app, ['parloom://ask?q=Welches+Landratsamt+genehmigt+den+Grundst%C3%BCcksverkehr%3F']);
			const overlay = await windowPage(app, '/overlay');
			await overlay.waitForSelector('.overlay .turn .markdown', { timeout: 60000 });
			assert.equal((await asked).code, 0);
			await atSize(overlay, { width: 480, height: 300 }, async () => {
				const thread = await overlay.$('.overlay .thread');
				const scrolled = () => thread.evaluate((t) => ({ top: t.scrollTop, end: t.scrollHeight - t.clientHeight }));
				assert.ok((await scrolled()).end > 0, 'the answer is longer than the overlay');
				faults.push(...(await faultsOf(overlay, `long-overlay-${language}`, { shown: pictured.includes(language) })));
				await overlay.focus('.overlay input');
				await overlay.keyboard.press('Tab');
				if (!(await thread.evaluate((t) => t === document.activeElement))) faults.push(`long-overlay-${language}: Tab from the question does not reach the answer`);
				await overlay.keyboard.press('Home');
				await overlay.waitForFunction((t) => t.scrollTop === 0, { timeout: 5000 }, thread).catch(() => {});
				const top = await scrolled();
				await overlay.keyboard.press('PageDown');
				await overlay.waitForFunction((t) => t.scrollTop > 0, { timeout: 5000 }, thread).catch(() => {});
				const paged = await scrolled();
				if (top.top !== 0 || paged.top === 0) faults.push(`long-overlay-${language}: Home and PageDown leave the answer at ${top.top}, then ${paged.top} of ${paged.end} px`);
				if (pictured.includes(language)) await screenshots(overlay, `long-overlay-${language}-scrolled`).catch((error) => faults.push(error.message));
			});
			// Escape closes the window before the key is let go.
			await overlay.keyboard.down('Escape').catch(() => {});
			await windowGone(app, '/overlay');
			assert.deepEqual(faults, []);
		});
	}
});
