// An engine that floods its capture session, in the running application: a million progress
// lines, and one endless line of 300 MB. While it writes, the page asks a trivial command every
// 50 ms; the longest answer shows whether the window stays answering. Parloom's own peak memory
// (VmHWM) is set against its resident size before the session. The engine floods every call, so
// the lists the pages ask for as they open are flooded too.
// Run: node bench/session_flood.mjs  (after scripts/build.sh)
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoke, repo, startParloom, until } from '../e2e/harness.mjs';

function statusKb(pid, field) {
	const match = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(
		readFileSync(`/proc/${pid}/status`, 'utf8')
	);
	return match ? Number(match[1]) : 0;
}

async function run(name, env) {
	const app = await startParloom({
		env: { FERRYDOCK_SCRIPT: join(repo, 'bench', 'flood_engine.py'), ...env }
	});
	try {
		const file = join(app.home, 'Flut.md');
		writeFileSync(file, '# Flut\n');
		// The page takes the session's events as any page would: by listening.
		await app.page.evaluate(() => {
			window.__flood = { events: 0, ended: false };
			window.__parloom.listen('engine-event', (e) => {
				window.__flood.events++;
				if (e?.event === 'session_done') window.__flood.ended = true;
			});
		});
		const idleKb = statusKb(app.pid, 'VmRSS');
		const started = Date.now();
		const session = await invoke(app.page, 'start_session', { files: [file] });
		if (!session.ok) throw new Error(JSON.stringify(session));
		let longest = 0;
		await until(
			async () => {
				const t0 = Date.now();
				await invoke(app.page, 'generate_mcp_http_token');
				longest = Math.max(longest, Date.now() - t0);
				await new Promise((r) => setTimeout(r, 50));
				return app.page.evaluate(() => window.__flood.ended);
			},
			'the end of the session',
			600000
		);
		const events = await app.page.evaluate(() => window.__flood.events);
		console.log(
			JSON.stringify({
				run: name,
				seconds: (Date.now() - started) / 1000,
				events_seen: events,
				longest_answer_ms: longest,
				idle_rss_mb: Math.round(idleKb / 1024),
				peak_rss_mb: Math.round(statusKb(app.pid, 'VmHWM') / 1024)
			})
		);
	} finally {
		await app.stop();
	}
}

await run('a million progress lines', { FLOOD_LINES: '1000000' });
await run('one endless line of 300 MB', { FLOOD_ENDLESS_MB: '300' });
