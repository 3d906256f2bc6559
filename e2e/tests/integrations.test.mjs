import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { dataDir, invoke, press, screenshots, settingsSection, startParloom } from '../harness.mjs';

// The settings section under the heading `title`.
const section = (page, title) => settingsSection(page, [title]);

function buttonIn(page, scope, text) {
	return page
		.waitForFunction(
			(root, wanted) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === wanted),
			{ timeout: 30000, polling: 50 },
			scope,
			text
		)
		.then((handle) => handle.asElement());
}

const rowText = (scope, row) =>
	scope.$eval(`[data-row="${row}"] .row-main`, (e) => e.textContent.replace(/\s+/g, ' ').trim());

async function showSection(scope) {
	await scope.evaluate((e) => e.scrollIntoView({ block: 'start' }));
	await scope.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}

describe('integrations, diagnostics and removal in the settings page', () => {
	let app;
	before(async () => {
		app = await startParloom({
			settings: { language: 'de', mcp_http_token: 'e2e-secret-token' },
			// Codex is installed, Claude Desktop is not.
			prepareHome: (home) => {
				mkdirSync(join(home, '.codex'), { recursive: true });
				writeFileSync(join(home, '.codex', 'config.toml'), '[profile]\nmodel = "o4"\n');
				mkdirSync(join(home, 'Library', 'Logs'), { recursive: true });
				writeFileSync(join(home, 'Library', 'Logs', 'ferryDock.log'), 'start\nAuthorization: Bearer abc\n');
			}
		});
	});
	after(async () => {
		await app?.stop();
	});

	it('registers Codex from the section; Claude Desktop is not found and cannot be registered', async () => {
		const { page, home } = app;
		await (await page.waitForSelector('.toolbar .gear')).click();
		const integrations = await section(page, 'Integrationen');
		// The states have loaded once the refresh button is back.
		await page.waitForFunction((root) => root.querySelector('.group-actions button')?.textContent === 'Aktualisieren', { timeout: 30000, polling: 50 }, integrations);
		assert.equal(await integrations.$('.err-line'), null);
		assert.equal(await rowText(integrations, 'codex'), 'Codex · nicht eingerichtet');
		assert.equal(await rowText(integrations, 'claudeDesktop'), 'Claude Desktop · nicht gefunden');
		const [register, exportMcpb] = await integrations.$$('[data-row="claudeDesktop"] button');
		assert.equal(await register.evaluate((b) => b.disabled), true);
		assert.equal(await exportMcpb.evaluate((b) => b.disabled), false);
		assert.equal(await integrations.$('.restart-hint'), null);

		await press(await integrations.$('[data-row="codex"] button'));
		await page.waitForFunction(
			(root) =>
				root.querySelector('[data-row="codex"] .row-main')?.textContent.includes('aktiv') &&
				root.querySelector('.ok-line')?.textContent === 'Parloom als MCP-Server in Codex eingetragen.',
			{ timeout: 30000, polling: 50 },
			integrations
		);
		assert.equal(await rowText(integrations, 'codex'), 'Codex · aktiv');
		assert.equal(await integrations.$eval('.restart-hint', (e) => e.textContent), 'Claude Desktop / Codex danach neu starten.');
		assert.equal(await buttonIn(page, integrations, 'Neu eintragen').then(Boolean), true);
		const toml = readFileSync(join(home, '.codex', 'config.toml'), 'utf8');
		assert.match(toml, /^\[profile\]\nmodel = "o4"\n\n\[mcp_servers\.Parloom\]\ncommand = "python3"\n/);
		await showSection(integrations);
		await screenshots(page, 'settings-integrations');
	});

	it('exports a diagnostics report without the secrets', async () => {
		const { page, home } = app;
		const diagnostics = await section(page, 'Diagnose');
		const target = join(home, 'Parloom-Diagnose.txt');
		const written = await invoke(page, 'export_diagnostics', { target });
		assert.deepEqual(written, { ok: true, value: target });
		const report = readFileSync(target, 'utf8');
		assert.match(report, /^Parloom Diagnose\n={18}\n\nApp\n {2}Version: {8}\S+\n {2}Bundle: {9}Parloom\n {2}Architektur: {4}linux \/ x86_64\n {2}OS-Version: {5}\S+\n/);
		assert.ok(report.includes('"mcp_http_token": "‹gesetzt, entfernt›"'));
		assert.ok(!report.includes('e2e-secret-token'));
		assert.ok(report.endsWith('start\nAuthorization: Bearer ‹entfernt›\n\n'));
		await showSection(diagnostics);
		await screenshots(page, 'settings-diagnostics');
	});

	it('removes Parloom through the panel and quits', async () => {
		const { page, home } = app;
		const panel = await section(page, 'Parloom entfernen');
		await press(await buttonIn(page, panel, 'Parloom entfernen …'));
		await page.waitForFunction((root) => root.querySelector('[data-phase="confirm"]'), { timeout: 30000, polling: 50 }, panel);
		const lines = await panel.$$eval('.plan li .item-label', (items) => items.map((e) => e.textContent));
		assert.deepEqual(lines, ['Codex-MCP-Eintrag', 'Einstellungen & Verlauf', 'Protokolle']);
		// The home's local GBrain is kept unless the user ticks its box.
		assert.equal(await panel.$eval('input[type="checkbox"]', (box) => box.checked), false);
		await showSection(panel);
		await screenshots(page, 'settings-uninstall-confirm');

		await press(await buttonIn(page, panel, 'Endgültig entfernen'));
		await page.waitForFunction((root) => root.querySelector('[data-phase="done"]'), { timeout: 30000, polling: 50 }, panel);
		assert.equal(await panel.$eval('.done-title', (e) => e.textContent), 'Parloom wurde entfernt.');
		assert.equal(existsSync(dataDir(home)), false);
		assert.equal(existsSync(join(home, 'Library', 'Logs', 'ferryDock.log')), false);
		assert.equal(readFileSync(join(home, '.codex', 'config.toml'), 'utf8'), '[profile]\nmodel = "o4"\n\n');

		// The window goes away with the click, so the click is the page's own.
		const quit = await buttonIn(page, panel, 'Parloom beenden');
		await quit.evaluate((b) => setTimeout(() => b.click(), 0));
		const { code } = await app.exited;
		assert.equal(code, 0);
	});
});
