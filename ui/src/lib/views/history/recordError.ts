import type { TextKey } from '$lib/texts/keys';

/**
 * The error the backend records, in German, for a push whose outcome Parloom did not see because
 * it ended while the engine ran. The history shows it in the page's own language.
 */
export const unknownOutcomeError =
	'Parloom wurde beendet, bevor das Ergebnis dieses Pushs kam. Die Notiz ist womöglich schon im Gbrain — sieh dort nach, bevor du sie erneut sendest.';

/** A record's error text as the history shows it. */
export function recordError<T extends string | null | undefined>(error: T, translate: (key: TextKey) => string) {
	return error === unknownOutcomeError ? translate('history.outcomeUnknown') : error;
}
