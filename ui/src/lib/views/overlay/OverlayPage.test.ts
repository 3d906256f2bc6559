import { act, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale } from '$lib/i18n';
import { settle } from '$lib/testing';
import OverlayPage from './OverlayPage.svelte';

vi.mock('$lib/commands', () => ({
	getSettings: vi.fn(),
	brainThink: vi.fn(),
	brainThinkCancel: vi.fn(),
	closeWindow: vi.fn(async () => {}),
	listenDeepLinkAsk: vi.fn(),
	openUrl: vi.fn()
}));

const mocked = vi.mocked(commands);
let deepLink: (question: string) => void;

beforeEach(() => {
	locale.set('de');
	mocked.getSettings.mockResolvedValue({ language: 'de', default_gbrain: 'team' });
	mocked.brainThinkCancel.mockResolvedValue(null);
	mocked.listenDeepLinkAsk.mockImplementation(async (callback) => {
		deepLink = callback;
		return () => {};
	});
});

afterEach(() => vi.resetAllMocks());

const field = () => screen.getByRole('textbox') as HTMLInputElement;

async function type(text: string, extra: KeyboardEventInit = {}) {
	await fireEvent.input(field(), { target: { value: text } });
	await fireEvent.keyDown(window, { key: 'Enter', ...extra });
	await settle();
}

describe('OverlayPage', () => {
	it('asks the default knowledge base with the thread so far', async () => {
		mocked.brainThink.mockResolvedValueOnce('{"answer":"Freitag.","citations":["porto"],"gaps":["Uhrzeit"]}');
		render(OverlayPage);
		await settle();
		await type('  Wann fliegt Anna? ');
		expect(mocked.brainThink).toHaveBeenCalledWith('team', 'Wann fliegt Anna?');
		expect(screen.getByText('Freitag.')).toBeTruthy();
		expect(screen.getByText('porto')).toBeTruthy();
		expect(screen.getByText('Uhrzeit')).toBeTruthy();
		expect(field().placeholder).toBe('Nachfragen … (⏎)');

		mocked.brainThink.mockResolvedValueOnce('Ja.');
		await type('Sicher?');
		expect(mocked.brainThink.mock.lastCall?.[1]).toMatch(/\[Frage\] Wann fliegt Anna\?\n\[Antwort\] Freitag\.\n\n\[Neue Frage\] Sicher\?$/);
	});

	it('puts the question back when it fails', async () => {
		mocked.brainThink.mockRejectedValueOnce('Anfrage wurde abgebrochen');
		render(OverlayPage);
		await settle();
		await type('Wer ist Anna?');
		expect(screen.getByText('Anfrage wurde abgebrochen')).toBeTruthy();
		expect(field().value).toBe('Wer ist Anna?');
	});

	it('does not ask while an input method is composing', async () => {
		render(OverlayPage);
		await settle();
		await type('にほ', { isComposing: true });
		expect(mocked.brainThink).not.toHaveBeenCalled();
	});

	it('asks a deep-link question at once; Escape cancels it without waiting and closes', async () => {
		mocked.brainThink.mockImplementationOnce(() => new Promise(() => {}));
		mocked.brainThinkCancel.mockImplementationOnce(() => new Promise(() => {}));
		render(OverlayPage);
		await settle();
		deepLink('Hallo Welt!');
		await settle();
		expect(mocked.brainThink).toHaveBeenCalledWith('team', 'Hallo Welt!');
		expect(screen.getByText(/Das Brain denkt … 0 s/)).toBeTruthy();
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(mocked.brainThinkCancel).toHaveBeenCalledTimes(1);
		expect(mocked.closeWindow).toHaveBeenCalledTimes(1);
	});

	it('closes without cancelling when nothing runs', async () => {
		render(OverlayPage);
		await settle();
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(mocked.brainThinkCancel).not.toHaveBeenCalled();
		expect(mocked.closeWindow).toHaveBeenCalledTimes(1);
	});

	it('counts the seconds of a running question', async () => {
		vi.useFakeTimers();
		try {
			mocked.brainThink.mockImplementationOnce(() => new Promise(() => {}));
			render(OverlayPage);
			await settle();
			await type('Frage');
			await act(() => vi.advanceTimersByTime(3000));
			expect(screen.getByText(/Das Brain denkt … 3 s/)).toBeTruthy();
		} finally {
			vi.useRealTimers();
		}
	});
});
