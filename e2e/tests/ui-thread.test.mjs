import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invoke, startParloom } from '../harness.mjs';

const dataDir = (home) => join(home, 'Library', 'Application Support', 'de.halvard.parloom');

// A Bun that takes 8 s to tell its version, leaving a mark when it starts and when it ends.
function slowBun(home) {
	const bin = join(home, '.bun', 'bin');
	mkdirSync(bin, { recursive: true });
	const bun = join(bin, 'bun');
	writeFileSync(
		bun,
		'#!/bin/sh\ntouch "$HOME/bun-started"\nsleep 8\ntouch "$HOME/bun-done"\necho 1.2.0\n'
	);
	chmodSync(bun, 0o755);
}

describe('the UI thread never waits for the runtime probe', () => {
	let app;
	before(async () => {
		app = await startParloom({
			prepareHome: (home) => {
				mkdirSync(dataDir(home), { recursive: true });
				// An older file needs the machine's defaults on every load until the next save.
				writeFileSync(
					join(dataDir(home), 'settings.json'),
					JSON.stringify({ schema_version: 4, language: 'fr', onboarding_done: true })
				);
				slowBun(home);
			}
		});
	});
	after(async () => {
		await app?.stop();
	});

	it('shows the main page and answers while the probe still runs', async () => {
		const { page, home } = app;
		await page.waitForSelector('.toolbar .segments button');
		assert.equal((await invoke(page, 'generate_mcp_http_token')).ok, true);
		assert.equal(existsSync(join(home, 'bun-done')), false, 'the page waited for the probe');
		// The page's own settings read probes, on a worker, and its answer comes after the probe.
		await page.waitForFunction(
			() => document.querySelector('.toolbar .segments button')?.textContent?.trim() === 'Historique',
			{ timeout: 30000, polling: 100 }
		);
		assert.equal(existsSync(join(home, 'bun-done')), true);
	});
});
