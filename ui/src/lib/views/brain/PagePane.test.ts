import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { arrangeExport, exportOutcomes, expectExportShown } from '$lib/exportReveal.fixture';
import { locale, setPlatform } from '$lib/i18n';
import { settle } from '$lib/testing';
import { BrainView } from './brainView.svelte';
import PagePane from './PagePane.svelte';

vi.mock('$lib/commands', () => ({ exportAnswerMarkdown: vi.fn(), revealPath: vi.fn(), openUrl: vi.fn() }));
const mocked = vi.mocked(commands);

beforeEach(() => {
	locale.set('de');
	setPlatform('macos');
});
afterEach(() => vi.resetAllMocks());

describe('PagePane dossier export', () => {
	it.each(exportOutcomes('/dl/dossier.md', 'Finder'))('%s', async (_, outcome) => {
		arrangeExport(outcome, mocked.exportAnswerMarkdown, mocked.revealPath);
		const view = new BrainView();
		view.selected = { slug: 'anna', title: 'Anna', type: 'person', updated_at: undefined, tags: [], origin: null };
		view.dossier = { name: 'Anna', answer: 'Anna leitet das Team.', answer_error: '', citations: [], facts: [], documents: [] };
		render(PagePane, { view, onBack: vi.fn(), onOpen: vi.fn() });
		await fireEvent.click(screen.getByRole('button', { name: 'Als Markdown exportieren' }));
		await settle();
		expectExportShown(outcome);
		expect(mocked.exportAnswerMarkdown).toHaveBeenCalledWith(expect.stringMatching(/^# Dossier: Anna\n/));
	});
});
