import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform } from '$lib/i18n';
import { keyboardOn, settle } from '$lib/pages.fixture';
import QuickNotePage from './QuickNotePage.svelte';

vi.mock('$lib/commands', () => ({
	getSettings: vi.fn(),
	quicknoteTakeType: vi.fn(),
	quickNote: vi.fn(),
	closeWindow: vi.fn(async () => {})
}));

const mocked = vi.mocked(commands);

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
	mocked.getSettings.mockResolvedValue({ language: 'de' });
	mocked.quicknoteTakeType.mockResolvedValue('');
	mocked.closeWindow.mockResolvedValue();
});

afterEach(() => {
	vi.resetAllMocks();
});

async function mountPage() {
	const view = render(QuickNotePage);
	await settle();
	const field = screen.getByRole('textbox') as HTMLTextAreaElement;
	const select = screen.getByRole('combobox') as HTMLSelectElement;
	const button = () => screen.getByRole('button') as HTMLButtonElement;
	const { type, press } = keyboardOn(field);
	return { ...view, field, select, button, type, press };
}

describe('quick-note start', () => {
	it.each([
		['person', 'person'],
		['', 'note'],
		['note', 'note'],
		['failure', 'note']
	])('a taken type %j selects %j, then the field has the focus', async (taken, selected) => {
		if (taken === 'failure') mocked.quicknoteTakeType.mockRejectedValue('kaputt');
		else mocked.quicknoteTakeType.mockResolvedValue(taken);
		const { select, field } = await mountPage();
		expect(select.value).toBe(selected);
		expect(screen.getByRole('combobox', { name: 'Typ' })).toBe(select);
		expect(document.activeElement).toBe(field);
	});

	it('takes the type after the settings, also when the settings fail', async () => {
		mocked.getSettings.mockRejectedValue('Einstellungen unlesbar');
		mocked.quicknoteTakeType.mockResolvedValue('person');
		const { select } = await mountPage();
		expect(mocked.getSettings.mock.invocationCallOrder[0]).toBeLessThan(
			mocked.quicknoteTakeType.mock.invocationCallOrder[0]
		);
		expect(select.value).toBe('person');
	});

	it.each([
		['fr', 'Que voulez-vous retenir ?', 'Ctrl+Enter retenir · esc fermer'],
		['en', 'What do you want to remember?', 'Ctrl+Enter remember · esc close'],
		['de', 'Was willst du dir merken?', 'Strg+Eingabe merken · esc schließen']
	])('in %s: placeholder and hint', async (language, placeholder, hint) => {
		mocked.getSettings.mockResolvedValue({ language });
		const { field } = await mountPage();
		// A language other than German arrives with its table.
		await vi.waitFor(() => expect(field.placeholder).toBe(placeholder));
		expect(screen.getByText(hint)).toBeTruthy();
	});
});

describe('quick-note save', () => {
	it('sends the text exactly as typed with the chosen type and closes on success', async () => {
		mocked.quickNote.mockResolvedValue('notiz-slug');
		const { type, select, press } = await mountPage();
		await type('  Anruf bei Anna\n\n  morgen 9 Uhr  ');
		await fireEvent.change(select, { target: { value: 'person' } });
		expect(await press({ key: 'Enter', ctrlKey: true })).toBe(false);
		expect(mocked.quickNote).toHaveBeenCalledWith('  Anruf bei Anna\n\n  morgen 9 Uhr  ', 'person');
		expect(mocked.closeWindow).toHaveBeenCalledTimes(1);
	});

	it.each(['', '   ', ' \n\t '])('does nothing for the blank text %j', async (text) => {
		const { type, press, button } = await mountPage();
		await type(text);
		expect(button().disabled).toBe(true);
		await press({ key: 'Enter', ctrlKey: true });
		await fireEvent.click(button());
		expect(mocked.quickNote).not.toHaveBeenCalled();
		expect(screen.queryByRole('alert')).toBeNull();
	});

	it.each([
		['Ctrl+Enter saves', { key: 'Enter', ctrlKey: true }, 1, false, 0],
		['⌘Enter saves', { key: 'Enter', metaKey: true }, 1, false, 0],
		['plain Enter is a line break', { key: 'Enter' }, 0, true, 0],
		['Escape closes at once', { key: 'Escape' }, 0, false, 1]
	])('%s', async (_, init, saves, kept, closes) => {
		mocked.quickNote.mockReturnValue(new Promise(() => {}));
		const { type, press } = await mountPage();
		await type('Notiz');
		expect(await press(init)).toBe(kept);
		expect(mocked.quickNote).toHaveBeenCalledTimes(saves);
		expect(mocked.closeWindow).toHaveBeenCalledTimes(closes);
	});

	it('keeps text and type after a failure, shows the error and retries the same text', async () => {
		mocked.quickNote.mockRejectedValueOnce('Engine-Start fehlgeschlagen: No such file');
		mocked.quickNote.mockResolvedValueOnce('slug');
		const { type, select, press, field, button } = await mountPage();
		await type(' Idee ');
		await fireEvent.change(select, { target: { value: 'person' } });
		await press({ key: 'Enter', ctrlKey: true });

		expect(screen.getByRole('alert').textContent).toBe('Engine-Start fehlgeschlagen: No such file');
		expect(field.value).toBe(' Idee ');
		expect(select.value).toBe('person');
		expect(field.disabled).toBe(false);
		expect(button().disabled).toBe(false);
		expect(mocked.closeWindow).not.toHaveBeenCalled();

		await press({ key: 'Enter', metaKey: true });
		expect(mocked.quickNote).toHaveBeenNthCalledWith(2, ' Idee ', 'person');
		expect(screen.queryByRole('alert')).toBeNull();
		expect(mocked.closeWindow).toHaveBeenCalledTimes(1);
	});

	it('shows an empty error as an error line of its own', async () => {
		mocked.quickNote.mockRejectedValue('');
		const { type, press } = await mountPage();
		await type('x');
		await press({ key: 'Enter', ctrlKey: true });
		expect(screen.getByRole('alert').textContent).toBe('');
	});

	it('disables the controls while saving, ignores a second save and closes on Escape', async () => {
		let finish: (slug: string) => void = () => {};
		mocked.quickNote.mockReturnValue(new Promise((resolve) => (finish = resolve)));
		const { type, press, field, select, button } = await mountPage();
		await type('Notiz');
		await press({ key: 'Enter', ctrlKey: true });

		expect([field.disabled, select.disabled, button().disabled]).toEqual([true, true, true]);
		expect(button().textContent?.trim()).toBe('Speichere …');
		await press({ key: 'Enter', ctrlKey: true });
		expect(mocked.quickNote).toHaveBeenCalledTimes(1);

		await press({ key: 'Escape' });
		expect(mocked.closeWindow).toHaveBeenCalledTimes(1);
		finish('slug');
		await settle();
	});
});
