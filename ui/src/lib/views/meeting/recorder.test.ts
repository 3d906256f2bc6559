import { describe, expect, it } from 'vitest';
import { Chunker, encodeWav, resampleBlock, rmsLevel, toBase64, TARGET_RATE } from './recorder';

// Blocks as the microphone delivers them at 48 kHz: 4096 frames, loud (voiced) or silent.
const RATE = 48000;
const BLOCK = 4096;
const blockSeconds = Math.floor(BLOCK / 3) / TARGET_RATE; // 1365 samples at 16 kHz
const voiced = () => new Float32Array(BLOCK).fill(0.1);
const silent = () => new Float32Array(BLOCK);

function record(pattern: (second: number) => 'voice' | 'pause', seconds: number, final = false) {
	const events: string[] = [];
	const chunks: number[] = [];
	const chunker = new Chunker({
		onLevel: () => {},
		onDiscard: (s) => events.push(`discard ${s.toFixed(2)}`),
		onChunk: (b64, s) => {
			events.push(`chunk ${s.toFixed(2)}`);
			chunks.push(atob(b64).length);
		}
	});
	let elapsed = 0;
	while (elapsed + blockSeconds <= seconds + 1e-9) {
		chunker.consume(pattern(elapsed) === 'voice' ? voiced() : silent(), RATE);
		elapsed += blockSeconds;
	}
	if (final) chunker.flush(true);
	return { events, chunks };
}

describe('chunking', () => {
	it('continuous speech gives chunks of 20 s', () => {
		const { events, chunks } = record(() => 'voice', 45);
		expect(events).toEqual(['chunk 20.05', 'chunk 20.05']);
		// 44 header bytes + 2 per sample.
		// 235 blocks of 1365 samples: the first block that reaches 20 s.
		expect(chunks[0]).toBe(44 + 2 * 235 * 1365);
	});

	it('a pause of 0.7 s after 8 s sends early; a shorter pause does not', () => {
		const early = record((s) => (s < 8 ? 'voice' : 'pause'), 9);
		expect(early.events).toEqual(['chunk 8.79']);
		const short = record((s) => (s < 8 || s > 8.5 ? 'voice' : 'pause'), 12);
		expect(short.events).toEqual([]);
	});

	it('a pause before 8 s does not cut the chunk', () => {
		const { events } = record((s) => (s > 3 && s < 5 ? 'pause' : 'voice'), 7.9);
		expect(events).toEqual([]);
	});

	it('silence is discarded about every 8 s', () => {
		const { events } = record(() => 'pause', 25);
		expect(events).toEqual(['discard 8.02', 'discard 8.02', 'discard 8.02']);
	});

	it.each([
		['0.6 s fully voiced is dropped silently', 0.6, () => 'voice' as const, []],
		['1 s voiced is sent', 1.0, () => 'voice' as const, ['chunk 0.94']],
		['0.6 s with under 0.5 s of voice is too quiet', 0.6, (s: number) => (s < 0.3 ? 'voice' : 'pause') as 'voice' | 'pause', ['discard 0.60']]
	])('final flush: %s', (_name, seconds, pattern, expected) => {
		expect(record(pattern, seconds, true).events).toEqual(expected);
	});

	it('a final flush with nothing gathered does nothing', () => {
		expect(record(() => 'voice', 0, true).events).toEqual([]);
	});
});

describe('resampling and level', () => {
	it('48 kHz blocks lose two of three samples, by interpolation', () => {
		const block = Float32Array.from({ length: 12 }, (_, i) => i / 10);
		expect(Array.from(resampleBlock(block, 48000))).toEqual(
			[0, 0.3, 0.6, 0.9].map((v) => Math.fround(v))
		);
	});

	it('44.1 kHz interpolates between neighbours and holds the last sample', () => {
		const block = Float32Array.from([0, 1, 2, 3, 4]);
		const out = Array.from(resampleBlock(block, 44100));
		expect(out).toHaveLength(1);
		const three = resampleBlock(Float32Array.from([0, 1, 2, 3]), 24000);
		// ratio 1.5: positions 0 and 1.5.
		expect(Array.from(three)).toEqual([0, 1.5]);
	});

	it('16 kHz is copied, not shared', () => {
		const block = Float32Array.from([0.5, -0.5]);
		const out = resampleBlock(block, 16000);
		expect(Array.from(out)).toEqual([0.5, -0.5]);
		expect(out).not.toBe(block);
	});

	it('a block too short for one output sample is ignored', () => {
		const levels: number[] = [];
		const chunker = new Chunker({ onLevel: (l) => levels.push(l), onDiscard: () => {}, onChunk: () => {} });
		chunker.consume(new Float32Array(2), 48000);
		expect(levels).toEqual([]);
	});

	it('level is the RMS', () => {
		expect(rmsLevel(Float32Array.from([0.3, -0.3, 0.3, -0.3]))).toBeCloseTo(0.3);
		expect(rmsLevel(new Float32Array(0))).toBe(0);
	});
});

describe('WAV and base64', () => {
	it('writes the header and clamped, truncated samples', () => {
		const wav = encodeWav(Float32Array.from([0, 1, -1, 2, -2, 0.5, -0.5, 0.00002]));
		const view = new DataView(wav.buffer);
		const text = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
		expect([text(0), text(8), text(12), text(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
		expect(view.getUint32(4, true)).toBe(36 + 16);
		expect([
			view.getUint32(16, true),
			view.getUint16(20, true),
			view.getUint16(22, true),
			view.getUint32(24, true),
			view.getUint32(28, true),
			view.getUint16(32, true),
			view.getUint16(34, true),
			view.getUint32(40, true)
		]).toEqual([16, 1, 1, 16000, 32000, 2, 16, 16]);
		const samples = Array.from({ length: 8 }, (_, i) => view.getInt16(44 + 2 * i, true));
		expect(samples).toEqual([0, 32767, -32768, 32767, -32768, 16383, -16384, 0]);
		expect(wav.length).toBe(44 + 16);
	});

	it.each([0, 1, 2, 3, 32767, 32768, 32769, 100000])('%i bytes encode like the reference', (n) => {
		const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 0xff);
		let binary = '';
		for (const byte of bytes) binary += String.fromCharCode(byte);
		expect(toBase64(bytes)).toBe(btoa(binary));
	});
});
