import type { HistoryRow } from '$lib/types';

type Sendable = Pick<HistoryRow, 'has_retry' | 'file'>;

/**
 * The file a failed push can be captured anew from: its record's "file" when that is a path. A
 * shared text's record holds a label there that names no file.
 */
export const fileToSendAgain = (record: Sendable): string | null =>
	typeof record.file === 'string' && record.file.startsWith('/') ? record.file : null;

/** Whether a failed push has anything left to send again: the engine's retry data, else its file. */
export const canSendAgain = (record: Sendable) => record.has_retry === true || fileToSendAgain(record) !== null;
