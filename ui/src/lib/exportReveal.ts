// Exports that show the written file in the file manager afterwards.

import { get } from 'svelte/store';
import { revealPath } from './commands';
import { locale, platformLabels, t } from './i18n';

/**
 * Writes a file with `write`, then shows it in the file manager. A failed export rejects with its
 * own error. A file manager that cannot show the file does not undo the export, so it only gives a
 * note that names the written file; the result is that note, or '' when the file was shown.
 */
export async function exportAndReveal(write: () => Promise<string>): Promise<string> {
	const path = await write();
	try {
		await revealPath(path);
		return '';
	} catch {
		return get(t)('common.exportNotShown', { ...get(platformLabels)(get(locale)), path });
	}
}
