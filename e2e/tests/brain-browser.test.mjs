// The brain browser, chat and ask overlay through the running application, on a real X server
// so that the native file dialog can be typed into. Two knowledge bases of the stand-in engine;
// the engine's call log shows exactly what reached it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import {
	invoke,
	launchAgain,
	logLines,
	openDialog,
	pageOrigin,
	runEngine,
	screenshots,
	startParloom,
	startXvfb,
	until,
	windowPage
} from '../harness.mjs';

const run = promisify(execFile);
const bases = [
	{ id: 'team', name: 'Team-Brain', url: 'https://team.brain.example' },
	{ id: 'privat', name: 'Privat', url: 'https://privat.brain.example' }
];
const timeline = '<!-- timeline -->\n- 2025-01-02: Quelle: Mail von Anna\n- 2025-02-03: Mitschrift Termin\n';

// Stores a note in one stand-in knowledge base the way a push would; its slug.
function push(home, url, text, type = 'note') {
	return runEngine(home, url, type === 'note' ? ['--push-text'] : ['--push-text', '--type', type], text);
}

function edit(home, url, flag, payload) {
	runEngine(home, url, [flag], JSON.stringify(payload));
}

// The stored Markdown file of a page (or of a trashed one), found through the engine's own folder.
function storedPage(home, url, slug, trashed = false) {
	const store = join(home, 'brains');
	for (const folder of readdirSync(store)) {
		const marker = join(store, folder, '.brain.json');
		if (!existsSync(marker) || JSON.parse(readFileSync(marker, 'utf8')).url !== url) continue;
		const file = trashed ? join(store, folder, '.trash', `${slug}.md`) : join(store, folder, `${slug}.md`);
		return existsSync(file) ? readFileSync(file, 'utf8') : null;
	}
	return null;
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// The first element under `selector` whose text is `text` (trimmed), once it is there.
async function byText(page, selector, text, timeout = 30000) {
	const handle = await page.waitForFunction(
		(s, wanted) =>
			[...document.querySelectorAll(s)].find((element) => element.textContent.trim() === wanted),
		{ timeout, polling: 50 },
		selector,
		text
	);
	return handle.asElement();
}

async function click(page, selector, text) {
	await (await byText(page, selector, text)).click();
}

async function typeInto(page, selector, text) {
	const field = await page.waitForSelector(selector, { timeout: 30000 });
	await field.click({ clickCount: 3 });
	await field.type(text);
	return field;
}

describe('brain browser, chat and ask overlay', () => {
	const logDir = mkdtempSync(join(tmpdir(), 'parloom-e2e-brain-'));
	const callLog = join(logDir, 'calls.jsonl');
	let xvfb;
	let app;
	let page;
	let anna;
	let projekt;
	let atlas;
	const x11 = () => ({ ...process.env, DISPLAY: xvfb.display });

	before(async () => {
		xvfb = await startXvfb();
		app = await startParloom({
			env: {
				QT_QPA_PLATFORM: 'xcb',
				DISPLAY: xvfb.display,
				FERRYDOCK_CALL_LOG: callLog,
				FERRYDOCK_SHAPES: 'relations-items'
			}
		});
		page = app.page;
		const current = await invoke(page, 'get_settings');
		assert.equal(current.ok, true, current.error);
		const settings = {
			...current.value,
			language: 'de',
			onboarding_done: true,
			gbrain_profiles: bases.map((b) => ({ ...current.value.gbrain_profiles[0], ...b })),
			default_gbrain: 'team'
		};
		const saved = await invoke(page, 'save_settings', { settings });
		assert.equal(saved.ok, true, saved.error);

		const [team, privat] = bases.map((b) => b.url);
		anna = push(app.home, team, `Anna Berg\n\nLeitet das Team Nord.\n\n${timeline}`, 'person');
		projekt = push(app.home, team, 'Projekt Atlas\n\nZeitplan für [[anna-berg]].', 'project');
		atlas = push(app.home, team, 'Projekt Atlas Zeitplan\n\nDer Plan im Detail.', 'project');
		push(app.home, team, 'Reisebericht\n\nPorto im Mai.');
		edit(app.home, team, '--add-link', { from: anna, to: atlas });
		push(app.home, privat, 'Einkauf\n\nBirnen und Äpfel');
		// The page's language comes from the settings saved above.
		await page.reload();
		await page.waitForFunction(() => typeof window.__parloom?.invoke === 'function');
	});

	after(async () => {
		await app?.stop();
		await xvfb?.stop();
		rmSync(logDir, { recursive: true, force: true });
	});

	it('lists the pages of the default knowledge base and opens one', async () => {
		await click(page, '.toolbar .segments button', 'Brain');
		await byText(page, '.brain .row .title', 'Anna Berg');
		await byText(page, '.side-item', 'Privat');
		await screenshots(page, 'brain-list');

		await click(page, '.brain .row .title', 'Anna Berg');
		await byText(page, '.page-pane .markdown p', 'Leitet das Team Nord.');
		await page.waitForFunction(() => /Mitschrift Termin/.test(document.querySelector('.trajectory')?.textContent ?? ''));
		await byText(page, '.page-pane .chip-label', 'Projekt Atlas Zeitplan');
		await screenshots(page, 'brain-page');
	});

	it('saves an edit with exactly the payload on stdin and keeps the timeline zone on disk', async () => {
		await click(page, '.page-pane .actions button', 'Bearbeiten');
		const body = await page.waitForSelector('[role="dialog"] textarea');
		assert.equal(await body.evaluate((t) => t.value), 'Anna Berg\n\nLeitet das Team Nord.');
		await byText(page, '[role="dialog"] summary', 'Maschinelle Timeline-Zone (Quelle, Mitschrift) — bleibt beim Speichern unverändert erhalten');
		await typeInto(page, '[role="dialog"] input[placeholder="durch Komma getrennt"]', 'kunde, , nord ');
		await body.click({ clickCount: 3 });
		await page.keyboard.down('Control');
		await page.keyboard.press('a');
		await page.keyboard.up('Control');
		await body.type('Anna Berg\n\nLeitet jetzt das Team Süd.');
		await screenshots(page, 'brain-editor');

		const before = logLines(callLog).length;
		await click(page, '[role="dialog"] footer button', 'Speichern');
		await until(() => !!logLines(callLog).slice(before).find((c) => c.argv.includes('--update-page')), 'update run');
		const update = logLines(callLog).slice(before).find((c) => c.argv.includes('--update-page'));
		assert.equal(
			update.stdin,
			JSON.stringify({ content: 'Anna Berg\n\nLeitet jetzt das Team Süd.', slug: anna, tags: ['kunde', 'nord'], title: 'Anna Berg', type: 'person' })
		);
		assert.equal(update.env.GBRAIN_URL, bases[0].url);
		await byText(page, '.page-pane .markdown p', 'Leitet jetzt das Team Süd.');
		const stored = storedPage(app.home, bases[0].url, anna);
		assert.ok(stored.includes(`Leitet jetzt das Team Süd.\n\n${timeline}`), stored);
		assert.equal(await page.$('[role="dialog"]'), null);
	});

	it('adds a tag and a link, and walks the link graph', async () => {
		await click(page, '.page-pane .tags button', '+ Tag');
		const tag = await page.waitForSelector('.page-pane .tags input');
		await tag.type('vip');
		await tag.press('Enter');
		await page.waitForFunction(() =>
			[...document.querySelectorAll('.page-pane .tags .chip')].some((c) => c.textContent.includes('#vip'))
		);
		assert.match(storedPage(app.home, bases[0].url, anna), /tags: \["kunde", "nord", "vip"\]/);

		await click(page, '.page-pane .relations button', '+ Verknüpfung');
		const link = await page.waitForSelector('.page-pane .relations input');
		await link.type(projekt);
		await link.press('Enter');
		const linked = () => logLines(callLog).find((c) => c.argv.includes('--add-link') && c.stdin.includes(projekt));
		await until(linked, 'link run');
		assert.equal(linked().stdin, JSON.stringify({ from: anna, to: projekt }));
		// Reloaded relations: the new link shows among the outgoing ones.
		await page.waitForFunction(
			() => [...document.querySelectorAll('.page-pane .rel-line')].at(-1)?.textContent.includes('Projekt Atlas') && document.querySelectorAll('.page-pane .rel-line').length === 2
		);

		await click(page, '.page-pane .actions button', 'Graph');
		// Projekt Atlas links back to Anna, so it is drawn once, in both directions.
		await page.waitForSelector('svg.graph line.edge.both');
		await page.waitForFunction(() => document.querySelectorAll('svg.graph g.node').length === 2);
		await screenshots(page, 'brain-graph');
		await (await page.$('svg.graph g.node[aria-label="Projekt Atlas"]')).click();
		await byText(page, '[role="dialog"] header button', '← Zurück');
		await page.waitForFunction(() => document.querySelector('[role="dialog"] h2 span')?.textContent === 'Projekt Atlas');
		await page.keyboard.press('Escape');
		await page.waitForFunction(() => !document.querySelector('svg.graph'));
	});

	it('merges a page into another, deletes a page and restores it from the trash', async () => {
		await click(page, '.brain .row .title', 'Projekt Atlas Zeitplan');
		await byText(page, '.page-pane .markdown p', 'Der Plan im Detail.');
		// A click that lands while the freshly opened page still moves misses the button: it is
		// given again until the merge field is open.
		await until(async () => {
			if (await page.$('.page-pane .merge input')) return true;
			await click(page, '.page-pane .actions button', 'Zusammenführen');
			return page.waitForSelector('.page-pane .merge input', { timeout: 1500 }).then(
				() => true,
				() => false
			);
		}, 'the merge field is open');
		await typeInto(page, '.page-pane .merge input', 'reise');
		await click(page, '.page-pane .merge .candidate span', 'Reisebericht');
		await page.waitForFunction(
			() => ![...document.querySelectorAll('.brain .row .title')].some((t) => t.textContent === 'Projekt Atlas Zeitplan')
		);
		assert.ok(storedPage(app.home, bases[0].url, atlas, true), 'the merged page went to the trash');
		assert.match(storedPage(app.home, bases[0].url, 'reisebericht'), /Der Plan im Detail\./);

		await click(page, '.brain .row .title', 'Reisebericht');
		await click(page, '.page-pane .actions button', 'Löschen');
		await byText(page, '.page-pane .actions span', 'Diesen Eintrag wirklich löschen?');
		await click(page, '.page-pane .actions button.danger', 'Löschen');
		await byText(page, '.page .empty .strong', 'Keine Notiz ausgewählt');
		assert.ok(storedPage(app.home, bases[0].url, 'reisebericht', true));

		await click(page, '.maintenance button', 'Papierkorb');
		await byText(page, '[role="dialog"] li strong', 'Reisebericht');
		const restore = await page.waitForFunction(() =>
			[...document.querySelectorAll('[role="dialog"] li')]
				.find((li) => li.querySelector('strong')?.textContent === 'Reisebericht')
				?.querySelector('button')
		);
		await restore.asElement().click();
		await byText(page, '.brain .row .title', 'Reisebericht');
		assert.ok(storedPage(app.home, bases[0].url, 'reisebericht'));
		await page.keyboard.press('Escape');
	});

	it('exports a dossier as Markdown into Downloads', async () => {
		await click(page, '.brain .row .title', 'Anna Berg');
		await byText(page, '.page-pane .markdown p', 'Leitet jetzt das Team Süd.');
		// Facts and trajectory arrive after the text and move the buttons down; the press goes to
		// the button itself, not to where it stood a moment ago.
		await page.waitForSelector('.page-pane .trajectory');
		await (await byText(page, '.page-pane .actions button', 'Dossier')).evaluate((b) => b.click());
		// The answer, or the error the page shows in its place.
		const shown = await page
			.waitForSelector('.page-pane .dossier h3, .page-pane > .err-line', { timeout: 60000 })
			.catch(async (error) => {
				const pane = await page.$eval('.page-pane', (p) => p.innerText).catch(() => 'no page pane');
				const last = logLines(callLog).slice(-3).map((c) => c.argv.slice(1).join(' '));
				throw new Error(`${error.message}\npane: ${pane}\nlast engine runs: ${last.join(' | ')}`);
			});
		assert.equal(await shown.evaluate((e) => e.textContent), 'Dossier: Anna Berg');
		await click(page, '.page-pane .dossier button', 'Als Markdown exportieren');
		const downloads = join(app.home, 'Downloads');
		await until(() => existsSync(downloads) && readdirSync(downloads).some((f) => f.startsWith('parloom-antwort-')), 'export');
		const [file] = readdirSync(downloads).filter((f) => f.startsWith('parloom-antwort-'));
		const text = readFileSync(join(downloads, file), 'utf8');
		assert.match(text, /^# Dossier: Anna Berg\n\nAnna Berg kommt in \d Seite\(n\) vor/);
		assert.match(text, /\n## Dokumente\n\n- Anna Berg \(anna-berg\)\n/);
	});

	it('closes the dossier, then the page, with Escape from the filter box', async () => {
		await page.waitForSelector('.page-pane .dossier');
		await (await page.waitForSelector('.list .tools input')).focus();
		await page.keyboard.press('Escape');
		await page.waitForFunction(() => !document.querySelector('.page-pane .dossier'));
		assert.ok(await page.$('.page-pane'), 'the page stays open while its dossier closes');
		await page.keyboard.press('Escape');
		await byText(page, '.page .empty .strong', 'Keine Notiz ausgewählt');
	});

	it('shows nothing of the place left while a slow place loads', async () => {
		await click(page, '.side-item', 'Team-Brain');
		await byText(page, '.brain .row .title', 'Anna Berg');
		// Privat's list is held back in the page's bridge until the test lets it go.
		await page.evaluate(() => {
			const bridge = window.__parloom;
			const invoke = bridge.invoke.bind(bridge);
			window.__restoreInvoke = () => (bridge.invoke = invoke);
			let release;
			window.__releasePrivat = new Promise((resolve) => (release = resolve));
			window.__release = release;
			bridge.invoke = async (name, args) => {
				if (name === 'brain_list_pages' && args?.profile === 'privat') await window.__releasePrivat;
				return invoke(name, args);
			};
		});
		try {
			await click(page, '.side-item', 'Privat');
			await page.waitForFunction(() => document.querySelector('.brain .list .empty')?.textContent.includes('Lädt'), {
				timeout: 30000,
				polling: 50
			});
			assert.equal(await page.$('.brain .row'), null, 'no row of Team-Brain is left to click');
			await screenshots(page, 'brain-slow-place');
			await page.evaluate(() => window.__release());
			await byText(page, '.brain .row .title', 'Einkauf');
		} finally {
			await page.evaluate(() => window.__restoreInvoke());
		}
		await click(page, '.side-item', 'Team-Brain');
		await byText(page, '.brain .row .title', 'Anna Berg');
	});

	it('drops the title clean-up preview when the place changes', async () => {
		const [team, privat] = bases.map((b) => b.url);
		const weak = push(app.home, team, 'Messeplan Hannover\n\nStand und Termine.');
		edit(app.home, team, '--update-page', { slug: weak, title: weak });
		const before = logLines(callLog).length;
		await click(page, '.maintenance button', 'Titel aufräumen');
		await byText(page, '.backfill li', `${weak} → Messeplan Hannover`);
		const dryRun = logLines(callLog).slice(before).find((c) => c.argv.includes('--backfill-titles'));
		assert.ok(dryRun.argv.includes('--dry-run'));
		assert.equal(dryRun.env.GBRAIN_URL, team);

		await click(page, '.side-item', 'Privat');
		await byText(page, '.brain .row .title', 'Einkauf');
		assert.equal(await page.$('.backfill'), null, 'the preview of the other knowledge base is gone');
		await screenshots(page, 'brain-backfill-place-change');

		await click(page, '.side-item', 'Team-Brain');
		await byText(page, '.brain .row .title', 'Anna Berg');
		assert.equal(await page.$('.backfill'), null);
		const runs = logLines(callLog).slice(before).filter((c) => c.argv.includes('--backfill-titles'));
		assert.deepEqual(
			runs.map((c) => [c.env.GBRAIN_URL, c.argv.includes('--dry-run')]),
			[[team, true]],
			`no clean-up ran for real, neither in ${team} nor in ${privat}`
		);
	});

	it('merges a pair in the duplicate review', async () => {
		const team = bases[0].url;
		push(app.home, team, 'Quartalsplanung Team\n\nErste Fassung.');
		push(app.home, team, 'Quartalsplanung Team Nord\n\nZweite Fassung.');
		await click(page, '.tools button', 'Aktualisieren');
		await byText(page, '.brain .row .title', 'Quartalsplanung Team Nord');
		await click(page, '.maintenance button', 'Dubletten');
		await byText(page, '[role="dialog"] .why span', 'ein Titel enthält den anderen · 85 %');
		await screenshots(page, 'brain-duplicates');
		const keep = await page.waitForFunction(() =>
			[...document.querySelectorAll('[role="dialog"] .side')]
				.find((side) => side.querySelector('.title')?.textContent === 'Quartalsplanung Team')
				?.querySelector('button:not(.title)')
		);
		const before = logLines(callLog).length;
		await keep.asElement().click();
		await until(() => logLines(callLog).slice(before).some((c) => c.argv.includes('--merge-pages')), 'merge run');
		const merge = logLines(callLog).slice(before).find((c) => c.argv.includes('--merge-pages'));
		assert.equal(merge.stdin, JSON.stringify({ source: 'quartalsplanung-team-nord', target: 'quartalsplanung-team' }));
		await page.waitForFunction(
			() => ![...document.querySelectorAll('.brain .row .title')].some((t) => t.textContent === 'Quartalsplanung Team Nord')
		);
		await page.keyboard.press('Escape');
	});

	it('closes the duplicate review when the context chip opens a note of the other knowledge base', async () => {
		const [team, privat] = bases.map((b) => b.url);
		push(app.home, team, 'Messeplanung Team\n\nErste Liste.');
		push(app.home, team, 'Messeplanung Team Süd\n\nZweite Liste.');
		// The same slug in both knowledge bases: only the base tells the two pages apart.
		assert.equal(push(app.home, privat, 'Anna Berg\n\nDie Nachbarin von gegenüber.', 'person'), anna);
		await click(page, '.tools button', 'Aktualisieren');
		await byText(page, '.brain .row .title', 'Messeplanung Team Süd');
		await click(page, '.maintenance button', 'Dubletten');
		await byText(page, '[role="dialog"] .side .title', 'Messeplanung Team Süd');
		const before = logLines(callLog).length;

		assert.deepEqual(await invoke(page, 'open_context_window'), { ok: true, value: null });
		const chip = await windowPage(app, '/context');
		await chip.waitForFunction(() => document.activeElement?.tagName === 'INPUT', { timeout: 10000, polling: 50 });
		await chip.keyboard.type('Nachbarin');
		await chip.keyboard.press('Enter');
		const found = await chip.waitForSelector('.results .row', { timeout: 30000 });
		assert.equal(await found.$eval('.origin', (origin) => origin.textContent), 'Privat');
		// The chip closes on the click, sometimes before the mouse's release has been answered.
		await found.click().catch((error) => assert.match(error.message, /Target closed/));

		await byText(page, '.page-pane .markdown p', 'Die Nachbarin von gegenüber.');
		assert.equal(await page.$('[role="dialog"]'), null, 'the review of Team-Brain is closed');
		const active = await page.$$eval('.side-item.active', (items) => items.map((item) => item.textContent.trim()));
		assert.ok(active.includes('Privat') && !active.includes('Team-Brain'), active.join(', '));
		await byText(page, '.brain .row .title', 'Einkauf');
		assert.deepEqual(
			await page.$$eval('.brain .row .title', (titles) => titles.map((t) => t.textContent).sort()),
			['Anna Berg', 'Einkauf']
		);
		await screenshots(page, 'brain-open-note-during-review');
		const reads = logLines(callLog).slice(before);
		assert.ok(!reads.some((c) => c.argv.includes('--merge-pages')), 'nothing was merged');
		const pageReads = reads.filter((c) => c.argv.includes('--get'));
		assert.ok(pageReads.length > 0 && pageReads.every((c) => c.env.GBRAIN_URL === privat), 'the note was read from Privat only');
		await click(page, '.side-item', 'Team-Brain');
		await byText(page, '.brain .row .title', 'Messeplanung Team');
	});

	it('draws 18 of 25 links in the graph and counts the others', async () => {
		const team = bases[0].url;
		const hub = push(app.home, team, 'Drehscheibe\n\nVerweist auf viele.', 'concept');
		for (let i = 1; i <= 25; i++) {
			edit(app.home, team, '--add-link', { from: hub, to: push(app.home, team, `Ziel ${i}\n\nText ${i}.`) });
		}
		// The filter narrows the list the page holds: only once the refreshed list is shown, counting
		// every page the knowledge base has now, does it hold the new ones. A press that the page took
		// before it could act on it (the button was busy) is given again.
		const listed = await invoke(page, 'brain_list_pages', { profile: 'team', query: '' });
		assert.equal(listed.ok, true, listed.error);
		const total = `${listed.value.length} Einträge`;
		await until(async () => {
			const [count, busy] = await page.$eval('.brain .list', (list) => [
				list.querySelector('.count span')?.textContent.trim(),
				[...list.querySelectorAll('.tools button')].some((b) => b.disabled)
			]);
			if (count === total) return true;
			if (!busy) await click(page, '.tools button', 'Aktualisieren');
			return false;
		}, () => `the refreshed list counts ${total}`);
		await typeInto(page, '.list .tools input', 'Drehscheibe');
		await click(page, '.brain .row .title', 'Drehscheibe');
		await byText(page, '.page-pane .markdown p', 'Verweist auf viele.');
		await click(page, '.page-pane .actions button', 'Graph');
		await byText(page, '[role="dialog"] footer span', '+7 weitere Verknüpfungen');
		assert.equal(await page.$$eval('svg.graph g.node', (nodes) => nodes.length), 18);
		await screenshots(page, 'brain-graph-many');
		await page.keyboard.press('Escape');
		await page.waitForFunction(() => !document.querySelector('svg.graph'));
	});

	it('attaches a file to the chosen knowledge base, asks with it and sends a correction there', async () => {
		const file = join(app.home, 'Bericht Q3.md');
		writeFileSync(file, '# Bericht Q3\n\nUmsatz im dritten Quartal: 1,2 Mio.\n');
		await click(page, '.toolbar .segments button', 'Chat');
		const target = await page.waitForSelector('.chat select');
		await target.select('privat');
		// The native dialog: type the path into its file name field and accept.
		const dialog = await openDialog(page, () => byText(page, '.composer button', 'Dokument anhängen'), {
			display: xvfb.display,
			service: 'dialog.openFiles',
			titles: ['Open', 'Öffnen', 'Datei öffnen']
		});
		await run('xdotool', ['windowfocus', '--sync', dialog], { env: x11() });
		await run('xdotool', ['type', '--delay', '20', file], { env: x11() });
		await run('xdotool', ['key', 'Return'], { env: x11() });

		await byText(page, '.upload.status-done .name', 'Bericht Q3.md');
		const pushRun = logLines(callLog).find((c) => c.argv.includes('--app-events') && c.argv.includes(file));
		assert.equal(pushRun.env.GBRAIN_URL, bases[1].url);
		assert.equal(pushRun.env.GBRAIN_NO_CONFIRM, '1');

		const question = await page.waitForSelector('.composer textarea');
		await question.type('Wie war der Umsatz?');
		await click(page, '.composer button', 'Senden');
		await page.waitForSelector('.message.answer .markdown');
		const think = logLines(callLog).filter((c) => c.argv.includes('--think')).at(-1);
		assert.equal(think.argv.at(-1), 'Frisch angehängt (jetzt Teil deines Brains): Bericht Q3\n\nWie war der Umsatz?');
		assert.equal(think.env.GBRAIN_URL, bases[1].url);

		await click(page, '.turn-actions button', 'Antwort stimmt nicht?');
		await typeInto(page, '.correction textarea', 'Es waren 1,4 Mio.');
		await screenshots(page, 'chat');
		const before = logLines(callLog).length;
		await click(page, '.correction button', 'Ins Brain übernehmen');
		await byText(page, '.thanks', '✓ Danke — Korrektur ins Brain aufgenommen');
		const note = logLines(callLog).slice(before).find((c) => c.argv.includes('--push-text'));
		assert.equal(note.env.GBRAIN_URL, bases[1].url);
		assert.match(note.stdin, /^# Korrektur zu einer Brain-Antwort\n\n\*\*Frage:\*\* Wie war der Umsatz\?\n/);
		assert.match(note.stdin, /\*\*Korrektur \/ Ergänzung:\*\*\nEs waren 1,4 Mio\.$/);
	});

	it('answers a parloom://ask link of a second launch in the overlay, and Escape closes it', async () => {
		const second = await launchAgain(app, ['parloom://ask?q=Wer+leitet+das+Team%3F']);
		assert.equal(second.code, 0, second.output);
		const overlay = await windowPage(app, '/overlay');
		await byText(overlay, '.overlay .question', 'Wer leitet das Team?');
		await overlay.waitForSelector('.overlay .turn .markdown');
		const think = logLines(callLog).filter((c) => c.argv.includes('--think')).at(-1);
		assert.equal(think.argv.at(-1), 'Wer leitet das Team?');
		assert.equal(think.env.GBRAIN_URL, bases[0].url);
		await screenshots(overlay, 'overlay');

		const closed = new Promise((resolve) =>
			app.browser.on('targetdestroyed', (t) => t.url() === `${pageOrigin}/overlay` && resolve())
		);
		// The window closes on the key going down; the key's release has no page left to reach.
		await overlay.keyboard.down('Escape').catch(() => {});
		await Promise.race([closed, delay(15000).then(() => assert.fail('the overlay stayed open'))]);
	});
});
