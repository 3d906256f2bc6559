import { act, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform } from '$lib/i18n';
import { keyboardOn, settle } from '$lib/pages.fixture';
import type { FederatedAnswer } from '$lib/types';
import ContextChipPage from './ContextChipPage.svelte';

vi.mock('$lib/commands', () => ({
	getSettings: vi.fn(),
	contextTakeTopic: vi.fn(),
	brainListPagesAll: vi.fn(),
	emitTo: vi.fn(async () => {}),
	showMainWindow: vi.fn(async () => null),
	closeWindow: vi.fn(async () => {})
}));

const mocked = vi.mocked(commands);
const writeText = vi.fn<(text: string) => Promise<void>>();

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
	mocked.getSettings.mockResolvedValue({ language: 'de' });
	mocked.contextTakeTopic.mockResolvedValue('');
	mocked.brainListPagesAll.mockResolvedValue([]);
	mocked.emitTo.mockResolvedValue();
	mocked.showMainWindow.mockResolvedValue(null);
	mocked.closeWindow.mockResolvedValue();
	writeText.mockResolvedValue();
	Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
});

afterEach(() => {
	vi.resetAllMocks();
	vi.useRealTimers();
});

// One knowledge base's answer listing `pages` (objects as the engine gives them).
function answer(profile: string, name: string, pages: unknown[]): FederatedAnswer {
	return { profile, name, ok: true, answer: JSON.stringify(pages), error: '' };
}

function pages(prefix: string, count: number) {
	return Array.from({ length: count }, (_, i) => ({
		slug: `${prefix}-${i + 1}`,
		title: `${prefix} ${i + 1}`,
		chunk_text: `Treffer ${i + 1}`
	}));
}

async function mountPage() {
	const view = render(ContextChipPage);
	await settle();
	const field = screen.getByRole('textbox') as HTMLInputElement;
	const searchButton = () => screen.getByRole('button', { name: /^Such/ }) as HTMLButtonElement;
	const copyButton = () =>
		screen.getByRole('button', { name: /^(Alle kopieren|Kopiert ✓|Copy all|Copied ✓)$/ }) as HTMLButtonElement;
	const rows = () =>
		screen.queryAllByRole('listitem').map((item) => within(item).getByRole('button'));
	const titles = () => rows().map((row) => row.querySelector('.title')?.textContent);
	const { type, press } = keyboardOn(field);
	return { ...view, field, searchButton, copyButton, rows, titles, type, press };
}

const noTopicHint = () => screen.queryByText(/^Kein Fenstertitel erkannt/);
const emptyLine = () => screen.queryByText('Keine passenden Notizen gefunden.');

describe('context chip start', () => {
	it('searches a captured topic at once with the trimmed text and shows it in the field', async () => {
		mocked.contextTakeTopic.mockResolvedValue('  Mail — Angebot Q3 ');
		mocked.brainListPagesAll.mockResolvedValue([answer('p1', 'Privat', pages('Angebot', 1))]);
		const { field, titles } = await mountPage();
		expect(mocked.brainListPagesAll).toHaveBeenCalledExactlyOnceWith('Mail — Angebot Q3');
		expect(field.value).toBe('  Mail — Angebot Q3 ');
		expect(titles()).toEqual(['Angebot 1']);
		expect(noTopicHint()).toBeNull();
	});

	it.each([
		['no topic', async () => ''],
		['only spaces', async () => '   '],
		['a failure', async () => Promise.reject('osascript fehlgeschlagen')]
	])('with %s: focused field, hint, no search, button off until text is typed', async (_, take) => {
		mocked.contextTakeTopic.mockImplementation(take);
		const { field, searchButton, copyButton, type } = await mountPage();
		expect(document.activeElement).toBe(field);
		expect(copyButton().disabled).toBe(true);
		expect(noTopicHint()).not.toBeNull();
		expect(emptyLine()).toBeNull();
		expect(mocked.brainListPagesAll).not.toHaveBeenCalled();
		expect(searchButton().disabled).toBe(true);
		await type('   ');
		expect(searchButton().disabled).toBe(true);
		await type('Porto');
		expect(searchButton().disabled).toBe(false);
		expect(noTopicHint()).toBeNull();
	});

	it('applies the language before taking the topic', async () => {
		mocked.getSettings.mockResolvedValue({ language: 'en' });
		await mountPage();
		await vi.waitFor(() => expect(screen.getByRole('heading').textContent).toBe('Context chip'));
		expect(mocked.getSettings.mock.invocationCallOrder[0]).toBeLessThan(
			mocked.contextTakeTopic.mock.invocationCallOrder[0]
		);
	});
});

describe('context chip search', () => {
	it('keeps the first ten rows in answer order: six, then four, then none', async () => {
		mocked.brainListPagesAll.mockResolvedValue([
			answer('a', 'Team', pages('A', 6)),
			answer('b', 'Privat', pages('B', 5)),
			answer('c', 'Archiv', pages('C', 4))
		]);
		const { type, press, titles, rows } = await mountPage();
		await type('Treffer');
		expect(await press({ key: 'Enter' })).toBe(false);
		expect(titles()).toEqual([
			...Array.from({ length: 6 }, (_, i) => `A ${i + 1}`),
			...Array.from({ length: 4 }, (_, i) => `B ${i + 1}`)
		]);
		const first = rows()[0];
		expect(first.querySelector('.origin')?.textContent).toBe('Team');
		expect(first.querySelector('.snippet')?.textContent).toBe('Treffer 1…');
	});

	it.each([
		['a failed knowledge base', [{ profile: 'x', name: 'X', ok: false, answer: '', error: 'weg' }]],
		['an answer that is not JSON', [{ profile: 'x', name: 'X', ok: true, answer: 'Hallo', error: '' }]],
		['a failed command', 'reject']
	])('%s adds no rows and no message beyond the empty line', async (_, outcome) => {
		if (outcome === 'reject') mocked.brainListPagesAll.mockRejectedValue('Engine kaputt');
		else
			mocked.brainListPagesAll.mockResolvedValue([
				...(outcome as FederatedAnswer[]),
				answer('ok', 'Gut', pages('G', 1))
			]);
		const { type, searchButton, titles } = await mountPage();
		await type('Porto');
		await fireEvent.click(searchButton());
		await settle();
		if (outcome === 'reject') {
			expect(titles()).toEqual([]);
			expect(emptyLine()).not.toBeNull();
		} else {
			expect(titles()).toEqual(['G 1']);
		}
		expect(screen.queryByText(/weg|Engine kaputt|Hallo/)).toBeNull();
	});

	it('shows the empty line only once a search has ended without rows', async () => {
		let finish: (entries: FederatedAnswer[]) => void = () => {};
		mocked.brainListPagesAll.mockReturnValue(new Promise((resolve) => (finish = resolve)));
		const { type, press, searchButton } = await mountPage();
		await type('Porto');
		expect(emptyLine()).toBeNull();
		await press({ key: 'Enter' });
		expect(emptyLine()).toBeNull();
		expect(searchButton().textContent?.trim()).toBe('Suche …');
		expect(searchButton().disabled).toBe(true);
		finish([answer('a', 'Team', [])]);
		await settle();
		expect(emptyLine()).not.toBeNull();
		expect(searchButton().textContent?.trim()).toBe('Suchen');
	});

	it('ignores a second Enter while searching and an Enter that ends an input composition', async () => {
		let finish: (entries: FederatedAnswer[]) => void = () => {};
		mocked.brainListPagesAll.mockReturnValue(new Promise((resolve) => (finish = resolve)));
		const { type, press } = await mountPage();
		await type('Porto');
		expect(await press({ key: 'Enter', isComposing: true })).toBe(true);
		expect(mocked.brainListPagesAll).not.toHaveBeenCalled();
		await press({ key: 'Enter' });
		await press({ key: 'Enter' });
		expect(mocked.brainListPagesAll).toHaveBeenCalledTimes(1);
		finish([]);
		await settle();
	});

	it('shows rows of two knowledge bases that share an id and a slug', async () => {
		mocked.brainListPagesAll.mockResolvedValue([
			answer('same', 'Erste', [{ slug: 'x', title: 'Eins' }]),
			answer('same', 'Zweite', [{ slug: 'x', title: 'Zwei' }])
		]);
		const { type, press, titles } = await mountPage();
		await type('x');
		await press({ key: 'Enter' });
		expect(titles()).toEqual(['Eins', 'Zwei']);
	});
});

describe('context chip actions', () => {
	async function withResults() {
		mocked.contextTakeTopic.mockResolvedValue('Porto');
		mocked.brainListPagesAll.mockResolvedValue([
			answer('team', 'Team-Brain', [
				{ slug: 'reise', title: 'Reise nach Porto', chunk_text: 'Der Flug   nach\nPorto' },
				{ slug: 'ohne', title: 'Ohne Auszug' }
			])
		]);
		return mountPage();
	}

	it('copies the Markdown list with the current field trimmed in the German heading', async () => {
		mocked.getSettings.mockResolvedValue({ language: 'en' });
		const { type, copyButton } = await withResults();
		await type('  Lissabon  ');
		await fireEvent.click(copyButton());
		await settle();
		expect(writeText).toHaveBeenCalledExactlyOnceWith(
			[
				'### Relevante Notizen aus Parloom (Thema: Lissabon)',
				'',
				'1. **Reise nach Porto** (Team-Brain)',
				'   > Der Flug nach Porto',
				'2. **Ohne Auszug** (Team-Brain)',
				'   > '
			].join('\n')
		);
	});

	it('shows the copied label for two seconds after the last copy, and drops its timer on close', async () => {
		const { copyButton, unmount } = await withResults();
		vi.useFakeTimers();
		const label = () => copyButton().textContent?.trim();
		expect(label()).toBe('Alle kopieren');
		await fireEvent.click(copyButton());
		await settle();
		expect(label()).toBe('Kopiert ✓');
		await act(() => vi.advanceTimersByTime(1500));
		await fireEvent.click(copyButton());
		await settle();
		await act(() => vi.advanceTimersByTime(1500));
		expect(label()).toBe('Kopiert ✓');
		await act(() => vi.advanceTimersByTime(500));
		expect(label()).toBe('Alle kopieren');

		await fireEvent.click(copyButton());
		await settle();
		expect(vi.getTimerCount()).toBe(1);
		unmount();
		expect(vi.getTimerCount()).toBe(0);
	});

	it('ignores a failed copy', async () => {
		writeText.mockRejectedValue(new DOMException('denied', 'NotAllowedError'));
		const { copyButton } = await withResults();
		await fireEvent.click(copyButton());
		await settle();
		expect(copyButton().textContent?.trim()).toBe('Alle kopieren');
	});

	it('opens a row: the event to main, then main shown, then the chip closed', async () => {
		const { rows } = await withResults();
		await fireEvent.click(rows()[1]);
		await settle();
		expect(mocked.emitTo).toHaveBeenCalledExactlyOnceWith('main', 'open-note', {
			ref: 'ohne',
			profile: 'team'
		});
		const order = [mocked.emitTo, mocked.showMainWindow, mocked.closeWindow].map(
			(fn) => fn.mock.invocationCallOrder[0]
		);
		expect(order).toEqual([...order].sort((a, b) => a - b));
	});

	it('waits for the event before showing main', async () => {
		let delivered: () => void = () => {};
		mocked.emitTo.mockReturnValue(new Promise((resolve) => (delivered = resolve)));
		const { rows } = await withResults();
		await fireEvent.click(rows()[0]);
		await settle();
		expect(mocked.showMainWindow).not.toHaveBeenCalled();
		delivered();
		await settle();
		expect(mocked.closeWindow).toHaveBeenCalledTimes(1);
	});

	it('closes on Escape', async () => {
		const { press } = await mountPage();
		await press({ key: 'Escape' });
		expect(mocked.closeWindow).toHaveBeenCalledTimes(1);
	});
});
