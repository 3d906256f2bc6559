// Round trip of a trivial command, page -> backend -> page, through the real bridge of the
// running application. Run: node bench/bridge_roundtrip.mjs [calls]  (after scripts/build.sh)
import { startParloom } from '../e2e/harness.mjs';

const calls = Number(process.argv[2] ?? 2000);
const app = await startParloom();
try {
	const times = await app.page.evaluate(async (n) => {
		const bridge = window.__parloom;
		// Warm up the channel and the engine's JIT before measuring.
		for (let i = 0; i < 200; i++) await bridge.invoke('generate_mcp_http_token', {});
		const out = [];
		for (let i = 0; i < n; i++) {
			const start = performance.now();
			await bridge.invoke('generate_mcp_http_token', {});
			out.push(performance.now() - start);
		}
		return out;
	}, calls);
	times.sort((a, b) => a - b);
	const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
	console.log(
		JSON.stringify({
			command: 'generate_mcp_http_token',
			calls,
			median_ms: +at(0.5).toFixed(3),
			p90_ms: +at(0.9).toFixed(3),
			p99_ms: +at(0.99).toFixed(3)
		})
	);
} finally {
	await app.stop();
}
