import { act, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { arrangeExport, exportOutcomes, expectExportShown } from '$lib/exportReveal.fixture';
import { locale, setPlatform } from '$lib/i18n';
import AhaCard from './AhaCard.svelte';
import DraftWorkshop from './DraftWorkshop.svelte';
import QualityBoost from './QualityBoost.svelte';

vi.mock('$lib/commands', () => ({
	ahaDismiss: vi.fn(async () => null),
	ahaQuestions: vi.fn(),
	brainQualityQuestions: vi.fn(),
	brainQualitySave: vi.fn(),
	brainThink: vi.fn(),
	brainThinkCancel: vi.fn(async () => null),
	exportDraftDocx: vi.fn(),
	exportDraftMarkdown: vi.fn(),
	getSettings: vi.fn(),
	revealPath: vi.fn(async () => {}),
	openUrl: vi.fn(async () => {})
}));

const mocked = vi.mocked(commands);

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
});
afterEach(() => vi.resetAllMocks());

const settle = () =>
	act(async () => {
		for (let i = 0; i < 20; i++) await Promise.resolve();
	});
const click = async (name: string | RegExp) => {
	await fireEvent.click(screen.getByRole('button', { name }));
	await settle();
};

describe('aha card', () => {
	it('shows the non-blank questions, is done once they came, and asks one on a click', async () => {
		mocked.ahaQuestions.mockResolvedValue({
			questions: [{ question: 'Wer ist Anna?' }, { question: '  ' }, { other: 1 }, { question: 'Was kostet X?' }]
		});
		const onAsk = vi.fn();
		render(AhaCard, { profile: 'p1', onAsk, onClose: vi.fn() });
		await click('Beispielfragen zeigen');
		expect(mocked.ahaQuestions).toHaveBeenCalledWith('p1');
		expect(mocked.ahaDismiss).toHaveBeenCalledTimes(1);
		await click('Was kostet X?');
		expect(onAsk).toHaveBeenCalledWith('Was kostet X?');
		expect(screen.getAllByRole('button')).toHaveLength(3);
	});

	it('a failed fetch can be retried and dismisses nothing', async () => {
		mocked.ahaQuestions.mockRejectedValue('Engine weg');
		render(AhaCard, { profile: 'p1', onAsk: vi.fn(), onClose: vi.fn() });
		await click('Beispielfragen zeigen');
		expect(screen.getByText('Engine weg')).toBeTruthy();
		expect(mocked.ahaDismiss).not.toHaveBeenCalled();
		expect((screen.getByRole('button', { name: 'Beispielfragen zeigen' }) as HTMLButtonElement).disabled).toBe(false);
	});
});

describe('quality boost', () => {
	const seven = Array.from({ length: 7 }, (_, i) => ({ topic: `T${i}`, question: `Frage ${i}?` }));

	async function open(questions: unknown = { questions: seven }) {
		mocked.brainQualityQuestions.mockResolvedValue(questions);
		const onClose = vi.fn();
		const onSaved = vi.fn();
		const view = render(QualityBoost, { profile: 'p1', onClose, onSaved });
		await click(/10 Minuten/);
		return { ...view, onClose, onSaved };
	}
	const answer = (text: string) => fireEvent.input(screen.getByRole('textbox'), { target: { value: text } });

	it('sends exactly the answered questions when stopped early', async () => {
		mocked.brainQualitySave.mockResolvedValue({ saved: 2 });
		const { onSaved } = await open();
		expect(mocked.brainQualityQuestions).toHaveBeenCalledWith('p1', 7);
		expect(screen.getByText('Frage 1 von 7')).toBeTruthy();
		await answer('  erste Antwort ');
		await click('Weiter');
		await click('Überspringen');
		await answer('dritte');
		await click('Beenden & speichern');
		expect(mocked.brainQualitySave).toHaveBeenCalledWith('p1', [
			{ topic: 'T0', question: 'Frage 0?', answer: 'erste Antwort' },
			{ topic: 'T2', question: 'Frage 2?', answer: 'dritte' }
		]);
		expect(screen.getByText('2 Antworten übernommen')).toBeTruthy();
		expect(onSaved).toHaveBeenCalledWith(2);
	});

	it('saves into the base it started in when settings change the profile meanwhile', async () => {
		mocked.brainQualitySave.mockResolvedValue({ saved: 1 });
		const { rerender } = await open();
		await rerender({ profile: 'p2' });
		await answer('erste');
		await click('Beenden & speichern');
		expect(mocked.brainQualitySave.mock.calls.map(([base]) => base)).toEqual(['p1']);
	});

	it('closes without a command when nothing was answered', async () => {
		const { onClose } = await open();
		await click('Beenden & speichern');
		expect(mocked.brainQualitySave).not.toHaveBeenCalled();
		expect(onClose).toHaveBeenCalled();
	});

	it('an empty list is an error that can start over', async () => {
		await open({});
		expect(screen.getByText(/Gerade keine sinnvollen Fragen gefunden/)).toBeTruthy();
		await click('Erneut');
		expect(screen.getByRole('button', { name: /^5 Minuten/ })).toBeTruthy();
	});

	it('cannot be closed while it is loading', async () => {
		mocked.brainQualityQuestions.mockReturnValue(new Promise(() => {}));
		const onClose = vi.fn();
		render(QualityBoost, { profile: 'p1', onClose, onSaved: vi.fn() });
		await click(/^5 Minuten/);
		await fireEvent.keyDown(window, { key: 'Escape' });
		await fireEvent.click(document.querySelector('.backdrop')!);
		expect(onClose).not.toHaveBeenCalled();
	});
});

describe('document workshop', () => {
	async function open(profile = 'p1') {
		mocked.getSettings.mockResolvedValue({
			default_gbrain: 'p9',
			draft_templates: [{ id: 'c1', label: 'Mein Brief', body: '# Brief [X]' }]
		});
		render(DraftWorkshop, { profile, onClose: vi.fn() });
		await settle();
	}
	const select = () => screen.getByRole('combobox') as HTMLSelectElement;

	it('offers the built-ins and the custom templates; asks the default brain for "__all__"', async () => {
		mocked.brainThink.mockResolvedValue(JSON.stringify({ answer: '# Brief an X', citations: ['x', 'y'] }));
		mocked.exportDraftMarkdown.mockResolvedValue('/home/u/Downloads/parloom-entwurf-Mein Brief-1.md');
		await open('__all__');
		expect([...select().options].map((o) => o.value)).toEqual([
			'builtin:angebot',
			'builtin:statusbericht',
			'builtin:kundenbrief',
			'builtin:projektzusammenfassung',
			'custom:c1'
		]);
		expect(select().value).toBe('builtin:angebot');
		await fireEvent.change(select(), { target: { value: 'custom:c1' } });
		await fireEvent.input(screen.getByRole('textbox'), { target: { value: ' an X ' } });
		await click('Entwurf erstellen');
		const [profile, prompt] = mocked.brainThink.mock.calls[0];
		expect(profile).toBe('p9');
		expect(prompt.split('\n').slice(2, 5)).toEqual(['# Brief [X]', '---', 'Auftrag/Kontext: an X']);
		expect(screen.getByText('Quellen: x, y')).toBeTruthy();
		await click('Als Markdown (.md)');
		expect(mocked.exportDraftMarkdown).toHaveBeenCalledWith('Mein Brief', '# Brief an X\n\n## Quellen\n\n- x\n- y');
		expect(mocked.revealPath).toHaveBeenCalledWith('/home/u/Downloads/parloom-entwurf-Mein Brief-1.md');
		expect(screen.getByText('✓ Exportiert und im Dateimanager gezeigt')).toBeTruthy();
	});

	it('a custom template deleted since has an empty body and the label "Entwurf"', async () => {
		mocked.brainThink.mockResolvedValue('Text');
		mocked.exportDraftDocx.mockResolvedValue('/d.docx');
		await open();
		// The choice outlives its template, as when the settings change behind the panel.
		const option = document.createElement('option');
		option.value = 'custom:gone';
		select().append(option);
		await fireEvent.change(select(), { target: { value: 'custom:gone' } });
		await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'x' } });
		await click('Entwurf erstellen');
		expect(mocked.brainThink.mock.calls[0][1].split('\n').slice(1, 4)).toEqual(['---', '', '---']);
		await click('Als Word (.docx)');
		expect(mocked.exportDraftDocx).toHaveBeenCalledWith('Entwurf', '<p>Text</p>\n');
	});

	it.each(exportOutcomes('/dl/entwurf.md'))('exporting a draft: %s', async (_, outcome) => {
		mocked.brainThink.mockResolvedValue('Text');
		arrangeExport(outcome, mocked.exportDraftMarkdown, mocked.revealPath);
		await open();
		await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'x' } });
		await click('Entwurf erstellen');
		await click('Als Markdown (.md)');
		expectExportShown(outcome);
		expect(screen.queryByText('✓ Exportiert und im Dateimanager gezeigt')).toBeNull();
	});

	it('shows a failed draft in its error line', async () => {
		mocked.brainThink.mockRejectedValue('Anfrage wurde abgebrochen');
		await open();
		await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'x' } });
		await click('Entwurf erstellen');
		expect(screen.getByText('Anfrage wurde abgebrochen')).toBeTruthy();
	});
});
