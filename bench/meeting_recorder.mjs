// The meeting recorder's work per microphone block, as it runs in the audio callback: one
// 4096-frame block at 48 kHz resampled, measured and gathered, including the chunk it completes
// every 20 s (WAV and base64 encoding). Run: node bench/meeting_recorder.mjs  (after npm ci in ui/)
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const ts = require('typescript');
const source = readFileSync(new URL('../ui/src/lib/views/meeting/recorder.ts', import.meta.url), 'utf8');
const { outputText } = ts.transpileModule(source, {
	compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 }
});
const recorder = await import(`data:text/javascript,${encodeURIComponent(outputText)}`);

// Speech-like blocks: a voiced tone, so every chunk is encoded rather than discarded.
const blocks = Array.from({ length: 64 }, (_, b) =>
	Float32Array.from({ length: 4096 }, (_, i) => 0.2 * Math.sin((b * 4096 + i) * 0.05))
);
let chunks = 0;
const chunker = new recorder.Chunker({
	onLevel: () => {},
	onDiscard: () => {},
	onChunk: () => chunks++
});

const BLOCKS = 20000; // about 28 minutes of audio
for (let i = 0; i < 2000; i++) chunker.consume(blocks[i % 64], 48000);
const times = new Float64Array(BLOCKS);
const flushTimes = [];
for (let i = 0; i < BLOCKS; i++) {
	const before = chunks;
	const start = performance.now();
	chunker.consume(blocks[i % 64], 48000);
	times[i] = performance.now() - start;
	if (chunks !== before) flushTimes.push(times[i]);
}
flushTimes.sort((a, b) => a - b);
const total = times.reduce((a, b) => a + b, 0);
const sorted = Array.from(times).sort((a, b) => a - b);
console.log(
	JSON.stringify({
		blocks: BLOCKS,
		chunks,
		mean_ms: +(total / BLOCKS).toFixed(4),
		median_ms: +sorted[BLOCKS / 2].toFixed(4),
		p99_ms: +sorted[Math.floor(BLOCKS * 0.99)].toFixed(4),
		// The block that completes a 20-s chunk also encodes it (node's btoa is slower than the
		// web engine's).
		chunk_block_median_ms: +flushTimes[flushTimes.length >> 1].toFixed(2),
		max_ms: +sorted[BLOCKS - 1].toFixed(2)
	})
);
