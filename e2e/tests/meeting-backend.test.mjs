import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invoke, startParloom, storedPages } from '../harness.mjs';

// The meeting commands through the real bridge: long arguments arrive whole, and the Calendar
// is read off the UI thread (the harness ends the run on a child started there).
describe('meeting backend', () => {
	let app;
	before(async () => {
		const fixture = join(mkdtempSync(join(tmpdir(), 'parloom-calendar-')), 'calendar.json');
		writeFileSync(
			fixture,
			JSON.stringify({
				calendars: [
					{ name: 'Arbeit', events: [{ title: 'Weekly Sync', start: -600, end: 1800, attendees: ['Anna', 'Ben'] }] }
				]
			})
		);
		app = await startParloom({ env: { PARLOOM_STANDIN_CALENDAR: fixture } });
	});
	after(async () => {
		await app?.stop();
	});

	it('takes a 4 MB pasted image and a long note with emoji whole', async () => {
		const described = await app.page.evaluate(async () => {
			const bytes = new Uint8Array(4 * 1024 * 1024);
			bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 1, 0, 0, 0, 0, 64]);
			return window.__parloom.invoke('analyze_clipboard_image', { bytes: Array.from(bytes) });
		});
		assert.equal(described, 'Bildbeschreibung (Stand-in-Engine, Meeting-Kontext): PNG-Bild, 256×64 Pixel, 4194304 Bytes');

		const body = `${'Notiz '.repeat(60000)}😀 Ende`;
		const slug = await invoke(app.page, 'finalize_meeting', {
			payload: { title: 'Lange Besprechung', body, participants: ['Anna'] }
		});
		assert.deepEqual(slug, { ok: true, value: 'lange-besprechung' });
		const note = [...storedPages(join(app.home, 'brains')).entries()].find(([name]) => name.endsWith('/lange-besprechung.md'));
		assert.ok(note, 'the meeting note is stored');
		assert.ok(note[1].includes(body), 'the body arrived unchanged');
	});

	it('reads the calendar through osascript from a worker', async () => {
		assert.deepEqual(await invoke(app.page, 'current_calendar_event'), {
			ok: true,
			value: { title: 'Weekly Sync', participants: ['Anna', 'Ben'] }
		});
		assert.deepEqual(await invoke(app.page, 'upcoming_calendar_events'), { ok: true, value: [] });
	});
});
