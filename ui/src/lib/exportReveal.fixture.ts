// What a view shows after an export that reveals its file, for the views' tests. Test code only.

import { screen } from '@testing-library/svelte';
import { expect, type Mock } from 'vitest';

export interface ExportOutcome {
	path: string;
	/** Why the export or the reveal fails; null where it works. */
	exportFailure: string | null;
	revealFailure: string | null;
	/** The line the view shows for it. */
	shown: string;
}

/** The two ways such an export goes wrong, for a file written to `path` (German texts). */
export function exportOutcomes(path: string, fileManager = 'Dateimanager'): [string, ExportOutcome][] {
	return [
		[
			'a failed export shows its error',
			{ path, exportFailure: 'Downloads voll', revealFailure: null, shown: 'Downloads voll' }
		],
		[
			'a file manager that cannot show the file leaves a note naming it',
			{
				path,
				exportFailure: null,
				revealFailure: 'Dateimanager weg',
				shown: `Exportiert nach ${path} — konnte nicht im ${fileManager} gezeigt werden.`
			}
		]
	];
}

/** Lets the export command's mock `write` and the mock `reveal` end as `outcome` says. */
export function arrangeExport(outcome: ExportOutcome, write: Mock, reveal: Mock): void {
	write.mockImplementation(async () => {
		if (outcome.exportFailure) throw outcome.exportFailure;
		return outcome.path;
	});
	reveal.mockImplementation(async () => {
		if (outcome.revealFailure) throw outcome.revealFailure;
	});
}

/** The view shows the outcome's line; a failed reveal is no error of its own. */
export function expectExportShown(outcome: ExportOutcome): void {
	expect(screen.getByText(outcome.shown)).toBeTruthy();
	expect(screen.queryByText('Dateimanager weg')).toBeNull();
}
