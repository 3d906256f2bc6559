// The background schedules as the user meets them: the overview's due items and week, the
// digest and report buttons of the settings page against a webhook on this machine, and the
// context agent once the user agreed to it.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
	buttonLabelled,
	dataDir,
	invoke,
	logLines,
	pushNote,
	screenshots,
	settingsSection,
	startParloom,
	uiTexts,
	until
} from '../harness.mjs';

const HOUR = 3600 * 1000;
const DAY = 24 * HOUR;
const isoDay = (ms) => new Date(ms).toISOString().slice(0, 10);

// A week of pushes, oldest first as the file keeps them: three pdf, two text, one audio, one failed.
function historyText(now) {
	const pushes = [
		[6.5 * DAY, 'pdf', 'ok', 'Vertrag.pdf'],
		[5 * DAY, 'text', 'ok', 'Idee.md'],
		[3 * DAY, 'pdf', 'ok', 'Rechnung.pdf'],
		[2 * DAY, 'audio', 'ok', 'Sprachnotiz.m4a'],
		[25 * HOUR, 'text', 'failed', 'Kaputt.md'],
		[25 * HOUR, 'text', 'ok', 'Protokoll.md'],
		[HOUR, 'pdf', 'ok', 'Angebot.pdf']
	];
	return (
		pushes
			.map(([age, method, status, name]) =>
				JSON.stringify({
					aborted: false,
					chars: 400,
					content: 'x',
					error: status === 'ok' ? null : 'Gbrain nicht erreichbar',
					file: `/home/anna/${name}`,
					gbrain: '',
					method,
					name,
					retry: null,
					slug: name.toLowerCase().replace(/\W+/g, '-'),
					status,
					ts: Math.round(now - age)
				})
			)
			.join('\n') + '\n'
	);
}

function followupsText(now) {
	const item = (id, text, due, fields = {}) => ({
		id,
		slug: `seite-${id}`,
		title: `Seite ${id}`,
		text,
		due,
		created: '2026-01-01',
		status: 'open',
		notified: true,
		...fields
	});
	return JSON.stringify(
		{
			version: 1,
			engine_note: 'vom Engine geschrieben',
			items: [
				item('f-late', 'Rechnung an Nord schicken', isoDay(now - DAY), { source_line: 12 }),
				item('f-soon', 'Angebot nachfassen', isoDay(now + 3 * DAY)),
				item('f-far', 'Jahresplanung', isoDay(now + 30 * DAY)),
				item('f-done', 'Erledigtes', isoDay(now), { status: 'done' })
			]
		},
		null,
		2
	);
}

// A webhook on this machine: records every post; a path with "fail" answers 500.
function startWebhook() {
	const posts = [];
	const server = createServer((request, response) => {
		let body = '';
		request.on('data', (chunk) => (body += chunk));
		request.on('end', () => {
			posts.push({ path: request.url, body });
			response.statusCode = request.url.includes('fail') ? 500 : 200;
			response.end('ok');
		});
	});
	return new Promise((resolve) =>
		server.listen(0, '127.0.0.1', () =>
			resolve({ url: `http://127.0.0.1:${server.address().port}`, posts, close: () => server.close() })
		)
	);
}

const section = (page, key) => settingsSection(page, uiTexts(key));

// Waits for a line in `scope` whose text matches `pattern`; its text and classes.
async function lineIn(page, scope, selector, pattern, timeout = 60000) {
	const handle = await page.waitForFunction(
		(root, sel, source) => [...root.querySelectorAll(sel)].find((e) => new RegExp(source).test(e.textContent)),
		{ timeout, polling: 100 },
		scope,
		selector,
		pattern.source
	);
	return handle.evaluate((e) => ({ text: e.textContent.trim(), className: e.className }));
}

async function clickIn(scope, key) {
	const labels = uiTexts(key);
	const handle = await scope.evaluateHandle(
		(root, wanted) => [...root.querySelectorAll('button')].find((b) => wanted.includes(b.textContent.trim())),
		labels
	);
	const button = handle.asElement();
	assert.ok(button, `no button ${key}`);
	await button.evaluate((b) => b.scrollIntoView({ block: 'center' }));
	await button.click();
}

async function openSettings(page) {
	const gear = await page.waitForSelector('.toolbar .gear');
	await gear.click();
	await page.waitForSelector('.settings-page', { timeout: 30000 });
}

async function showOverview(page) {
	const overview = await buttonLabelled(page, '.toolbar .segments', uiTexts('toolbar.overview'));
	await overview.click();
	await page.waitForSelector('.dashboard .panel.digest', { timeout: 30000 });
}

describe('background schedules', () => {
	let app;
	let hook;
	const now = Date.now();
	before(async () => {
		hook = await startWebhook();
		app = await startParloom({
			settings: {
				language: 'de',
				digest_frequency: 'weekly',
				scheduled_reports: [
					{
						id: 'report-budget',
						label: 'Budget-Woche',
						question: 'Was steht zum Budget?',
						frequency: 'weekly',
						weekday: 1,
						hour: 8,
						enabled: true,
						webhook_url: `${hook.url}/team`,
						kind: ''
					}
				]
			},
			prepareHome: (home) => {
				writeFileSync(join(dataDir(home), 'history.jsonl'), historyText(now));
				writeFileSync(join(dataDir(home), 'followups.json'), followupsText(now));
			}
		});
	});
	after(async () => {
		await app?.stop();
		hook?.close();
	});

	it('lists the follow-ups due within a week, and "Erledigt" marks one done in the file', async () => {
		const { page, home } = app;
		await page.waitForSelector('.dashboard .panel.followups li', { timeout: 30000 });
		const lines = await page.$$eval('.panel.followups li', (items) =>
			items.map((li) => ({ text: li.querySelector('.text').textContent.trim(), overdue: !!li.querySelector('.overdue') }))
		);
		assert.deepEqual(lines, [
			{ text: 'Rechnung an Nord schicken · Seite f-late', overdue: true },
			{ text: 'Angebot nachfassen · Seite f-soon', overdue: false }
		]);
		// The week: six pushes, none of them four days ago.
		const lead = await page.$eval('.panel.digest .lead', (e) => e.textContent.trim());
		assert.match(lead, /: 6 /);
		const zero = await page.$$eval('.panel.digest .bar', (nodes) => nodes.map((n) => n.classList.contains('zero')));
		assert.deepEqual(zero, [false, false, true, false, false, false, false]);
		await page.waitForFunction(() => !document.querySelector('.brain-status .pending'), { timeout: 30000 });
		await page.$eval('.panel.followups', (e) => e.scrollIntoView({ block: 'center' }));
		await screenshots(page, 'overview-schedules');

		const done = await buttonLabelled(page, '.panel.followups li:first-child', uiTexts('followups.done'));
		await done.click();
		await page.waitForFunction(() => document.querySelectorAll('.panel.followups li').length === 1, {
			timeout: 30000,
			polling: 100
		});
		const store = JSON.parse(readFileSync(join(dataDir(home), 'followups.json'), 'utf8'));
		assert.deepEqual(
			store.items.map((item) => [item.id, item.status]),
			[
				['f-late', 'done'],
				['f-soon', 'open'],
				['f-far', 'open'],
				['f-done', 'done']
			]
		);
		// What the engine wrote and the app does not know stays.
		assert.equal(store.items[0].source_line, 12);
		assert.equal(store.engine_note, 'vom Engine geschrieben');

		await showOverview(page);
		const again = await page.$$eval('.panel.followups li .text', (items) => items.map((e) => e.textContent.trim()));
		assert.deepEqual(again, ['Angebot nachfassen · Seite f-soon']);
	});

	it('shows the digest now and exports it as Markdown from the settings page', async () => {
		const { page, home } = app;
		await openSettings(page);
		const digest = await section(page, 'digestNotify.title');
		assert.ok(await lineIn(page, digest, '.row-hint', new RegExp(`^(${uiTexts('digestNotify.never').join('|')})$`)));
		await clickIn(digest, 'digestNotify.preview');
		const shown = await lineIn(page, digest, '.ok-line, .err-line', /./);
		assert.equal(shown.className, 'ok-line', shown.text);
		// Six pushes this week, pdf first; two open follow-ups are left.
		assert.match(shown.text, /^6 neue Notizen diese Woche · Top: pdf, text/);
		assert.match(shown.text, / · 2 faellige Punkte$/);
		assert.ok(existsSync(join(dataDir(home), 'digest-last-run')));
		await lineIn(page, digest, '.row-hint', /^zuletzt: /);

		await clickIn(digest, 'digestNotify.export');
		const exported = await lineIn(page, digest, '.ok-line, .err-line', /Exportiert|parloom-rueckblick|Fehler|rror/);
		assert.equal(exported.className, 'ok-line', exported.text);
		const files = readdirSync(join(home, 'Downloads')).filter((name) => /^parloom-rueckblick-\d+\.md$/.test(name));
		assert.equal(files.length, 1, files.join(', '));
		const path = join(home, 'Downloads', files[0]);
		assert.match(readFileSync(path, 'utf8'), /^# Parloom Wochenrückblick\n\n6 neue Notizen diese Woche · Top: pdf, text/);
		// A machine without a file manager cannot show the folder: the line's note names the file instead.
		assert.ok(exported.text.startsWith('✓') || exported.text.includes(` ${path} `), exported.text);
	});

	it('tests a report against a webhook and shows its file and its delivery', async () => {
		const { page, home } = app;
		const reports = await section(page, 'reports.title');
		await clickIn(reports, 'reports.testNow');
		const line = await lineIn(page, reports, '.test-line', /\.md/, 90000);
		assert.ok(line.className.includes('ok'), line.text);
		const [path, webhook] = line.text.split(' · ');
		assert.equal(webhook, 'Webhook zugestellt');
		assert.ok(path.startsWith(join(home, 'Downloads', 'parloom-bericht-')), path);
		assert.match(readFileSync(path, 'utf8'), /^# Budget-Woche\n\n## Frage\n\nWas steht zum Budget\?/);
		assert.equal(hook.posts.length, 1);
		assert.equal(hook.posts[0].path, '/team');
		assert.match(JSON.parse(hook.posts[0].body).text, /^# Budget-Woche/);
		await lineIn(page, reports, '.ok-line', /^Webhook: zuletzt zugestellt /);
		await reports.evaluate((e) => e.scrollIntoView({ block: 'start' }));
		await screenshots(page, 'settings-schedules');

		// An unsaved change of the card is what the test sends: a webhook that refuses.
		const field = await reports.$('input[type="url"]');
		await field.click({ clickCount: 3 });
		await field.type(`${hook.url}/fail`);
		await clickIn(reports, 'reports.testNow');
		const failed = await lineIn(page, reports, '.test-line', /Webhook-Fehler/, 90000);
		assert.ok(failed.className.includes('err'), failed.text);
		assert.match(failed.text, /HTTP 500/);
		await lineIn(page, reports, '.err-line', /^Webhook: Zustellung fehlgeschlagen \(.+\) — HTTP 500/);
		const log = JSON.parse(readFileSync(join(dataDir(home), 'reports-delivery.json'), 'utf8'));
		assert.equal(log['report-budget'].ok, false);

		const digest = await section(page, 'digestNotify.title');
		await digest.evaluate((e) => e.scrollIntoView({ block: 'start' }));
		await screenshots(page, 'settings-schedules-digest');
	});
});

describe('context agent', () => {
	let app;
	let files;
	before(async () => {
		files = mkdtempSync(join(tmpdir(), 'parloom-agent-'));
		writeFileSync(join(files, 'front.txt'), 'com.apple.mail\nMail\nAngebot Porto\n');
		app = await startParloom({
			settings: { language: 'de', context_agent_interval: 1 },
			env: {
				PARLOOM_STANDIN_FRONT_FILE: join(files, 'front.txt'),
				PARLOOM_STANDIN_NOTIFY_LOG: join(files, 'notifications.jsonl')
			}
		});
		const settings = await invoke(app.page, 'get_settings');
		const base = settings.value.gbrain_profiles.find((p) => p.id === settings.value.default_gbrain);
		pushNote(app.home, base.url, 'Angebot Porto\nDas Angebot für die Reise nach Porto gilt bis Freitag.');
	});
	after(async () => {
		await app?.stop();
		rmSync(files, { recursive: true, force: true });
	});

	const notifications = () => logLines(join(files, 'notifications.jsonl'));

	it('asks before it turns on, then tells of notes about the window in front', async () => {
		const { page, home } = app;
		await openSettings(page);
		const agent = await section(page, 'contextAgent.title');
		// The web engine's own dialog, answered as the user would: first no, then yes.
		await page.evaluate(() => {
			window.__answers = [false, true];
			window.__asked = [];
			window.confirm = (text) => (window.__asked.push(text), window.__answers.shift());
		});
		const toggle = await agent.$('input[role="switch"]');
		await toggle.evaluate((e) => e.scrollIntoView({ block: 'center' }));
		await toggle.click();
		await page.waitForFunction(() => window.__asked.length === 1, { timeout: 10000, polling: 50 });
		// Declined: the switch stays off, also a moment later.
		await new Promise((r) => setTimeout(r, 300));
		assert.equal(await toggle.evaluate((e) => e.checked), false);
		await toggle.click();
		await page.waitForFunction((e) => e.checked, { timeout: 10000, polling: 50 }, toggle);
		const asked = await page.evaluate(() => window.__asked);
		assert.equal(asked.length, 2);
		assert.ok(uiTexts('contextAgent.consent').includes(asked[0]), asked[0]);
		const save = await buttonLabelled(page, '.settings-footer', uiTexts('settings.save'));
		await save.click();
		await page.waitForFunction(
			() => window.__parloom.invoke('get_settings', {}).then((s) => s.context_agent_enabled === true),
			{ timeout: 10000, polling: 100 }
		);

		await until(() => notifications().length > 0, 'a notification', 60000);
		const [shown] = notifications();
		assert.ok(shown, 'no notification');
		assert.equal(shown.title, 'Parloom');
		assert.match(shown.body, /^\d+ Notizen zu ›Mail — Angebot Porto‹$/);
		assert.equal(shown.sound, null);
		const cache = JSON.parse(readFileSync(join(dataDir(home), 'context-agent-cache.json'), 'utf8'));
		assert.equal(cache.topic, 'Mail — Angebot Porto');
		assert.ok(Array.isArray(cache.notes) && cache.notes.length > 0);

		// A password manager in front is never looked at.
		writeFileSync(join(files, 'front.txt'), 'com.bitwarden.desktop\nBitwarden\nTresor\n');
		await new Promise((r) => setTimeout(r, 3500));
		assert.equal(notifications().length, 1);
		assert.equal(JSON.parse(readFileSync(join(dataDir(home), 'context-agent-cache.json'), 'utf8')).topic, 'Mail — Angebot Porto');
	});
});
