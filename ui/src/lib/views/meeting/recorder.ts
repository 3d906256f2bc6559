// The meeting recorder: the microphone's blocks become 16 kHz mono chunks of at most 20 s, cut
// early at a pause, handed over as base64 WAV files. Everything but the Web Audio wiring is plain
// functions and a chunker, so it runs (and is tested) without a microphone.

export const TARGET_RATE = 16000;
export const BLOCK_SIZE = 4096;
export const VOICE_THRESHOLD = 0.012;
const MAX_CHUNK_SECONDS = 20;
const EARLY_FLUSH_SECONDS = 8;
const EARLY_FLUSH_PAUSE = 0.7;
const MIN_VOICE_SECONDS = 0.5;
const MIN_LAST_CHUNK_SECONDS = 0.8;
// String.fromCharCode takes its bytes as arguments; larger slices overflow the call stack.
const BASE64_SLICE = 32768;

export interface RecorderCallbacks {
	onLevel: (level: number) => void;
	onDiscard: (seconds: number) => void;
	onChunk: (wavB64: string, seconds: number) => void;
}

/**
 * One block at `rate` as 16 kHz samples, by linear interpolation. Nothing is carried over from
 * the block before: the few samples lost at a block's edge are not worth the state.
 */
export function resampleBlock(block: Float32Array, rate: number): Float32Array {
	if (rate === TARGET_RATE) return block.slice();
	const ratio = rate / TARGET_RATE;
	const length = Math.floor(block.length / ratio);
	const out = new Float32Array(length);
	const last = block.length - 1;
	for (let i = 0; i < length; i++) {
		const position = i * ratio;
		const index = Math.floor(position);
		const fraction = position - index;
		const next = index + 1 <= last ? block[index + 1] : block[last];
		out[i] = block[index] * (1 - fraction) + next * fraction;
	}
	return out;
}

export function rmsLevel(samples: Float32Array): number {
	let sum = 0;
	for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
	return Math.sqrt(sum / Math.max(1, samples.length));
}

/** 16 kHz mono 16-bit PCM in a WAV file. */
export function encodeWav(samples: Float32Array): Uint8Array {
	const dataSize = samples.length * 2;
	const bytes = new Uint8Array(44 + dataSize);
	const view = new DataView(bytes.buffer);
	const ascii = (offset: number, text: string) => {
		for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
	};
	ascii(0, 'RIFF');
	view.setUint32(4, 36 + dataSize, true);
	ascii(8, 'WAVE');
	ascii(12, 'fmt ');
	view.setUint32(16, 16, true);
	view.setUint16(20, 1, true);
	view.setUint16(22, 1, true);
	view.setUint32(24, TARGET_RATE, true);
	view.setUint32(28, TARGET_RATE * 2, true);
	view.setUint16(32, 2, true);
	view.setUint16(34, 16, true);
	ascii(36, 'data');
	view.setUint32(40, dataSize, true);
	for (let i = 0; i < samples.length; i++) {
		const s = Math.max(-1, Math.min(1, samples[i]));
		view.setInt16(44 + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
	}
	return bytes;
}

export function toBase64(bytes: Uint8Array): string {
	let binary = '';
	for (let start = 0; start < bytes.length; start += BASE64_SLICE) {
		const slice = bytes.subarray(start, start + BASE64_SLICE);
		binary += String.fromCharCode.apply(null, slice as unknown as number[]);
	}
	return btoa(binary);
}

/** Gathers 16 kHz blocks and decides when a chunk is complete, short or too quiet. */
export class Chunker {
	#blocks: Float32Array[] = [];
	#sampleCount = 0;
	#voicedSamples = 0;
	#pauseSamples = 0;

	constructor(private readonly callbacks: RecorderCallbacks) {}

	/** One block of the device's audio at `rate`. */
	consume(block: Float32Array, rate: number): void {
		const samples = resampleBlock(block, rate);
		if (samples.length === 0) return;
		const level = rmsLevel(samples);
		this.callbacks.onLevel(level);
		this.#blocks.push(samples);
		this.#sampleCount += samples.length;
		if (level >= VOICE_THRESHOLD) {
			this.#voicedSamples += samples.length;
			this.#pauseSamples = 0;
		} else {
			this.#pauseSamples += samples.length;
		}
		const seconds = this.#sampleCount / TARGET_RATE;
		const pause = this.#pauseSamples / TARGET_RATE;
		if (seconds >= MAX_CHUNK_SECONDS || (seconds >= EARLY_FLUSH_SECONDS && pause >= EARLY_FLUSH_PAUSE)) {
			this.flush(false);
		}
	}

	flush(final: boolean): void {
		if (this.#blocks.length === 0) return;
		const blocks = this.#blocks;
		const count = this.#sampleCount;
		const voiced = this.#voicedSamples;
		this.#blocks = [];
		this.#sampleCount = 0;
		this.#voicedSamples = 0;
		this.#pauseSamples = 0;
		const seconds = count / TARGET_RATE;
		if (voiced / TARGET_RATE < MIN_VOICE_SECONDS) {
			this.callbacks.onDiscard(seconds);
			return;
		}
		if (final && seconds < MIN_LAST_CHUNK_SECONDS) return;
		const joined = new Float32Array(count);
		let at = 0;
		for (const block of blocks) {
			joined.set(block, at);
			at += block.length;
		}
		this.callbacks.onChunk(toBase64(encodeWav(joined)), seconds);
	}
}

/** The microphone through Web Audio into a chunker. */
export class MeetingRecorder {
	private ctx: AudioContext | null = null;
	private stream: MediaStream | null = null;
	private proc: ScriptProcessorNode | null = null;
	private readonly chunker: Chunker;

	constructor(callbacks: RecorderCallbacks) {
		this.chunker = new Chunker(callbacks);
	}

	async start(): Promise<void> {
		const stream = await navigator.mediaDevices.getUserMedia({
			audio: { echoCancellation: true, noiseSuppression: true }
		});
		this.stream = stream;
		try {
			this.ctx = new AudioContext();
			this.#wire(this.ctx, stream);
		} catch (reason) {
			this.#release();
			throw reason;
		}
	}

	#wire(ctx: AudioContext, stream: MediaStream): void {
		const source = ctx.createMediaStreamSource(stream);
		// The deprecated processor runs on the page's own thread, which is where the chunks go;
		// a worklet would have to post every block back.
		const proc = ctx.createScriptProcessor(BLOCK_SIZE, 1, 1);
		proc.onaudioprocess = (event) => this.consume(event.inputBuffer.getChannelData(0));
		// Muted output: the processor only runs while it is connected to the destination.
		const mute = ctx.createGain();
		mute.gain.value = 0;
		source.connect(proc);
		proc.connect(mute);
		mute.connect(ctx.destination);
		this.proc = proc;
	}

	consume(block: Float32Array): void {
		if (!this.ctx) return;
		this.chunker.consume(block, this.ctx.sampleRate);
	}

	stop(): void {
		this.chunker.flush(true);
		this.#release();
	}

	#release(): void {
		this.proc?.disconnect();
		if (this.proc) this.proc.onaudioprocess = null;
		this.stream?.getTracks().forEach((track) => track.stop());
		this.ctx?.close().catch(() => undefined);
		this.proc = null;
		this.stream = null;
		this.ctx = null;
	}
}
