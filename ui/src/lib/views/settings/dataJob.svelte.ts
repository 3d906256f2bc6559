// The data section's job state, kept by the page so that its "data-event" subscription lives as
// long as the page: which job runs, its progress line and the last result.

import type { ResultLine } from '$lib/types';
import { finalLine, progressLine } from './captureSources';

export type DataJobKind = 'import' | 'export';

export class DataJobState {
	kind = $state<DataJobKind | null>(null);
	progress = $state<string | null>(null);
	result = $state<ResultLine | null>(null);

	/** Marks a job as starting; the previous result goes. */
	begin(kind: DataJobKind): void {
		this.result = null;
		this.kind = kind;
	}

	/** A start that failed: no job, the error as a failed result. */
	fail(reason: unknown): void {
		this.kind = null;
		this.progress = null;
		this.result = { ok: false, text: String(reason) };
	}

	/** One "data-event" payload. */
	receive(event: Record<string, unknown>): void {
		if (event === null || typeof event !== 'object') return;
		if (event.event === 'progress') {
			this.progress = progressLine(event);
		} else if (event.event === 'done') {
			this.kind = null;
			this.progress = null;
			this.result = finalLine(event);
		}
	}
}
