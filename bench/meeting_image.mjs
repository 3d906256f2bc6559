// How long the UI thread stalls while a pasted 4 MB image goes to `analyze_clipboard_image`, in the
// running application (after scripts/build.sh), with the stand-in engine describing the image.
// The UI thread is Chromium's browser thread too, so a DevTools command to the browser target
// (`Browser.getVersion`), sent back to back, only answers when that thread turns: the longest
// round trip while the image travels is the longest stall, against the same measure while idle.
// Run: node bench/meeting_image.mjs [rounds] [megabytes]
import { startParloom } from '../e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? 5);
const megabytes = Number(process.argv[3] ?? 4);
const ms = (value) => +value.toFixed(1);

// Pings the UI thread until `until` settles; the longest round trip and how many there were.
async function pingWhile(session, until) {
	let done = false;
	until.finally(() => (done = true));
	let longest = 0;
	let count = 0;
	while (!done) {
		const start = performance.now();
		await session.send('Browser.getVersion');
		longest = Math.max(longest, performance.now() - start);
		count++;
	}
	return { longest, count };
}

const app = await startParloom();
try {
	const session = await app.browser.target().createCDPSession();
	await app.page.evaluate((size) => {
		const bytes = new Uint8Array(size);
		const header = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52];
		bytes.set(header);
		for (let i = header.length; i < size; i++) bytes[i] = (i * 2654435761) >>> 24;
		window.__benchImage = bytes;
	}, Math.round(megabytes * 1024 * 1024));

	const results = [];
	for (let round = 0; round < rounds + 1; round++) {
		const idle = await pingWhile(session, new Promise((r) => setTimeout(r, 1000)));
		const sending = app.page.evaluate(async () => {
			const start = performance.now();
			const bytes = Array.from(window.__benchImage);
			const text = await window.__parloom.invoke('analyze_clipboard_image', { bytes });
			return { text, totalMs: performance.now() - start };
		});
		const busy = await pingWhile(session, sending);
		const answer = await sending;
		if (!answer.text.startsWith('Bildbeschreibung')) throw new Error(`unexpected answer: ${answer.text}`);
		if (round > 0) results.push({ idle, busy, answer }); // the first round warms up
	}
	const worst = (pick) => Math.max(...results.map(pick));
	const best = (pick) => Math.min(...results.map(pick));
	console.log(
		JSON.stringify({
			command: 'analyze_clipboard_image',
			megabytes,
			rounds,
			longest_ui_stall_ms: { min: ms(best((r) => r.busy.longest)), max: ms(worst((r) => r.busy.longest)) },
			idle_longest_round_trip_ms: ms(worst((r) => r.idle.longest)),
			pings_while_sending: best((r) => r.busy.count),
			answer_after_ms: { min: ms(best((r) => r.answer.totalMs)), max: ms(worst((r) => r.answer.totalMs)) }
		})
	);
} finally {
	await app.stop();
}
