import { act, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform } from '$lib/i18n';
import { settle } from '$lib/pages.fixture';
import { accessibilityViolations } from '$lib/testing';
import type { EngineEvent, HistoryRow, LocalBrainStatus, Settings } from '$lib/types';
import { brainBrowserState } from '../brain/brainBrowserState';
import MainPage from './MainPage.svelte';

// The command layer as the page sees it; the listeners hand their callbacks to the test.
vi.mock('$lib/commands', () => {
	const listener = () => vi.fn(async () => () => {});
	return {
		mcpHttpStatus: vi.fn(async () => null),
		getSettings: vi.fn(),
		getHistory: vi.fn(),
		getHistoryEntry: vi.fn(),
		takeStartupFiles: vi.fn(),
		startSession: vi.fn(),
		confirmDecision: vi.fn(async () => null),
		cancelSession: vi.fn(async () => null),
		retryPush: vi.fn(),
		brainDeletePage: vi.fn(async () => ''),
		deleteHistoryEntry: vi.fn(async () => null),
		revealPath: vi.fn(async () => {}),
		openUrl: vi.fn(async () => {}),
		listenEngineEvent: listener(),
		listenFilesReceived: listener(),
		listenOpenNote: listener(),
		listenFileDrop: vi.fn(async () => () => {}),
		brainListPages: vi.fn(async () => []),
		brainGetPage: vi.fn(async () => '"Text"'),
		brainRelations: vi.fn(async () => ({})),
		brainFacts: vi.fn(async () => []),
		brainTrajectory: vi.fn(async () => []),
		brainStats: vi.fn(async () => ({ online: true })),
		brainThink: vi.fn(),
		brainThinkAll: vi.fn(),
		brainThinkCancel: vi.fn(async () => null),
		saveSettings: vi.fn(async () => null),
		localBrainStatus: vi.fn(async () => Promise.reject('Command local_brain_status not found')),
		readAppVersion: vi.fn(async () => ''),
		// The set-up sheets and the wizard.
		installLocalBrain: vi.fn(async () => 'Lokales GBrain eingerichtet'),
		installLocalSearch: vi.fn(async () => null),
		setEmbeddingModel: vi.fn(async () => ''),
		setReranker: vi.fn(async () => ''),
		createExampleDocument: vi.fn(async () => '/tmp/Parloom-Beispiel.md'),
		installQuickAction: vi.fn(async () => null),
		installTextService: vi.fn(async () => null),
		installPrintService: vi.fn(async () => null),
		listenInstallLocalBrainProgress: listener(),
		listenLocalSearchProgress: listener(),
		// The overview, the first view, asks these when it is shown; here none answers.
		...Object.fromEntries(
			[
				'ahaStatus',
				'brainAnomalies',
				'brainContradictions',
				'brainOnThisDay',
				'brainStats',
				'dreamStatus',
				'followupsList',
				'mcpEndpoints',
				'privacyStatus',
				'upcomingCalendarEvents'
			].map((name) => [name, vi.fn(() => Promise.reject('nicht gebaut'))])
		)
	};
});

const mocked = vi.mocked(commands);

let settings: Settings;
let nextSession: number;

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
	settings = {
		language: 'de',
		auto_push_enabled: false,
		auto_push_seconds: 60,
		gbrain_profiles: [{ id: 'p1', name: 'Privat', url: 'stdio:gbrain serve' }],
		default_gbrain: 'p1',
		context_chip_enabled: false,
		context_chip_shortcut: 'ctrl+alt+c',
		onboarding_done: true,
		local_search_offer_dismissed: true
	};
	nextSession = 1;
	// A set-up local GBrain: no sheet lies over the overview.
	mocked.localBrainStatus.mockResolvedValue({ gbrain: true, initialized: true });
	mocked.getSettings.mockImplementation(async () => settings as never);
	mocked.getHistory.mockResolvedValue([]);
	mocked.getHistoryEntry.mockResolvedValue(null);
	mocked.takeStartupFiles.mockResolvedValue([]);
	mocked.startSession.mockImplementation(async () => nextSession++);
});

afterEach(() => {
	vi.resetAllMocks();
	vi.useRealTimers();
});


async function mountPage() {
	const view = render(MainPage);
	await vi.waitFor(() => expect(mocked.getHistory).toHaveBeenCalled());
	await settle();
	const engine = mocked.listenEngineEvent.mock.calls[0][0];
	const drops = mocked.listenFileDrop.mock.calls[0][0];
	return {
		...view,
		emit: async (event: Partial<EngineEvent> & { event: string; session: number }) => {
			engine(event as EngineEvent);
			await settle();
		},
		drop: async (paths: string[]) => {
			drops.drop(paths);
			await settle();
		},
		drops
	};
}

const previewOf = (session: number, file: string, extra: Partial<EngineEvent> = {}) => ({
	event: 'preview_ready',
	session,
	file,
	name: file.split('/').pop(),
	content: `Inhalt von ${file}`,
	detected_type: 'person',
	entity_name: 'Anna',
	detected_priority: true,
	...extra
});

// The page with one dropped file whose preview is shown.
async function previewShown() {
	const page = await mountPage();
	await page.drop(['/in/a.pdf']);
	await page.emit(previewOf(1, '/in/a.pdf'));
	return page;
}

const started = () => mocked.startSession.mock.calls.map(([files]) => files);
const sessionButton = () => screen.getByRole('button', { name: /Aktueller Push/ });

describe('push queue', () => {
	it('starts the next file only when the current one shows its preview', async () => {
		const page = await mountPage();
		await page.drop(['/in/a.pdf', '/in/b.pdf']);
		await page.drop(['/in/c.pdf']);
		expect(started()).toEqual([['/in/a.pdf']]);
		expect(sessionButton().classList.contains('active')).toBe(true);

		await page.emit(previewOf(1, '/in/a.pdf'));
		expect(started()).toEqual([['/in/a.pdf'], ['/in/b.pdf']]);
		expect(screen.getByRole('heading', { name: 'a.pdf' })).toBeTruthy();
		expect(screen.getByText('1 von 3')).toBeTruthy();

		await page.emit(previewOf(2, '/in/b.pdf'));
		expect(started()).toEqual([['/in/a.pdf'], ['/in/b.pdf'], ['/in/c.pdf']]);
		// Still the first preview: decisions go in queue order.
		expect(screen.getByRole('heading', { name: 'a.pdf' })).toBeTruthy();
	});

	it('adds a file once while it waits, and starts a new batch once the queue is done', async () => {
		const page = await mountPage();
		await page.drop(['/in/a.pdf', '/in/a.pdf']);
		await page.drop(['/in/a.pdf']);
		expect(page.container.querySelector('.queue')).toBeNull(); // a single item lists nothing
		await page.emit({ event: 'pushed', session: 1, file: '/in/a.pdf' });
		await page.emit({ event: 'session_done', session: 1, aborted: false });
		expect(screen.getByText(/1 gepusht/)).toBeTruthy();

		await page.drop(['/in/a.pdf']);
		expect(started()).toEqual([['/in/a.pdf'], ['/in/a.pdf']]);
		expect(screen.queryByText(/1 gepusht/)).toBeNull();
		expect(page.container.querySelector('.queue')).toBeNull(); // the old batch is gone
	});

	it('shows a failed start on its item and goes on with the next file', async () => {
		mocked.startSession.mockRejectedValueOnce('python3 konnte nicht gestartet werden: ENOENT');
		const page = await mountPage();
		await page.drop(['/in/a.pdf', '/in/b.pdf']);
		expect(started()).toEqual([['/in/a.pdf'], ['/in/b.pdf']]);
		expect(screen.getByText('python3 konnte nicht gestartet werden: ENOENT')).toBeTruthy();
	});

	it('handles events that arrive before the start command answers', async () => {
		let answer!: (id: number) => void;
		mocked.startSession.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
		const page = await mountPage();
		await page.drop(['/in/memo.m4a', '/in/b.pdf']);
		await page.emit({ event: 'failed', session: 1, file: '/in/memo.m4a', error: 'Transkription kaputt' });
		await page.emit({ event: 'session_done', session: 1, aborted: false });
		await page.emit({ event: 'pushed', session: 99 }); // nobody's session
		answer(1);
		await settle();
		expect(screen.getByText('Transkription kaputt')).toBeTruthy();
		expect(started()).toEqual([['/in/memo.m4a'], ['/in/b.pdf']]);
		expect(mocked.getHistory).toHaveBeenCalledTimes(2);
	});

	it('pushes with the proposals and the user’s corrections, then clears context and edit', async () => {
		settings.gbrain_profiles!.push({ id: 'p2', name: 'Team', url: 'https://team.example' });
		const page = await mountPage();
		await page.drop(['/in/a.pdf']);
		await page.emit(previewOf(1, '/in/a.pdf', { entity_name: '  Anna  ' }));

		await fireEvent.change(screen.getByRole('combobox', { name: /Ziel-Brain/ }), {
			target: { value: 'p2' }
		});
		await fireEvent.click(screen.getByRole('button', { name: 'Bearbeiten' }));
		await fireEvent.input(screen.getByRole('textbox', { name: 'Bearbeiten' }), {
			target: { value: 'korrigiert' }
		});
		const context = screen.getByRole('textbox', { name: /Kontext ergänzen/ });
		await fireEvent.input(context, { target: { value: '  von der Messe ' } });
		await fireEvent.click(screen.getByRole('button', { name: 'Ins Gbrain pushen' }));

		expect(mocked.confirmDecision).toHaveBeenCalledWith(
			1,
			'push',
			'von der Messe',
			'korrigiert',
			'person',
			'Anna',
			true,
			'p2'
		);
		expect((context as HTMLTextAreaElement).value).toBe('');
		// The item waits for the engine.
		expect(screen.getByRole('heading', { name: 'a.pdf' })).toBeTruthy();
	});

	it.each([
		['a note type', { detected_type: 'note' }, ['note', undefined]],
		['a company without a name', { detected_type: 'company', entity_name: ' ' }, ['company', undefined]],
		['no proposals', { detected_type: undefined, entity_name: undefined }, ['note', undefined]]
	])('sends the entity name only for a named person or company: %s', async (_, extra, [type, name]) => {
		const page = await mountPage();
		await page.drop(['/in/a.pdf']);
		await page.emit(previewOf(1, '/in/a.pdf', { detected_priority: undefined, ...extra }));
		await fireEvent.click(screen.getByRole('button', { name: 'Ins Gbrain pushen' }));
		expect(mocked.confirmDecision).toHaveBeenCalledWith(1, 'push', undefined, undefined, type, name, false, undefined);
	});

	it.each([
		['the skip button', async () => fireEvent.click(screen.getByRole('button', { name: 'Überspringen' }))],
		['Escape in the context box', async () =>
			fireEvent.keyDown(screen.getByRole('textbox', { name: /Kontext ergänzen/ }), { key: 'Escape' })],
		['Escape on the window', async () => fireEvent.keyDown(document.body, { key: 'Escape' })],
		['Escape on the focused push button', async () =>
			fireEvent.keyDown(screen.getByRole('button', { name: 'Ins Gbrain pushen' }), { key: 'Escape' })],
		['Escape on the type selection', async () =>
			fireEvent.keyDown(screen.getByRole('combobox', { name: 'Anlegen als' }), { key: 'Escape' })]
	])('skips with %s', async (_, skip) => {
		await previewShown();
		await skip();
		expect(mocked.confirmDecision.mock.calls).toEqual([[1, 'skip']]);
	});

	it.each([
		['Enter in the context box', { key: 'Enter' }, 1],
		['Shift+Enter in the context box', { key: 'Enter', shiftKey: true }, 0],
		['a repeated Enter in the context box', { key: 'Enter', repeat: true }, 0],
		['Enter while composing', { key: 'Enter', isComposing: true }, 0]
	])('%s pushes only when meant', async (_, key, pushes) => {
		await previewShown();
		await fireEvent.keyDown(screen.getByRole('textbox', { name: /Kontext ergänzen/ }), key);
		expect(mocked.confirmDecision).toHaveBeenCalledTimes(pushes);
	});

	it('leaves Escape in a text field of the card to the field', async () => {
		await previewShown();
		await fireEvent.keyDown(screen.getByRole('textbox', { name: 'Name (Person/Firma)' }), { key: 'Escape' });
		expect(mocked.confirmDecision).not.toHaveBeenCalled();
	});

	it('pushes with Enter on the window, but not from a button', async () => {
		await previewShown();
		await fireEvent.keyDown(screen.getByRole('button', { name: 'Überspringen' }), { key: 'Enter' });
		expect(mocked.confirmDecision).not.toHaveBeenCalled();
		await fireEvent.keyDown(document.body, { key: 'Enter' });
		expect(mocked.confirmDecision).toHaveBeenCalledWith(1, 'push', undefined, undefined, 'person', 'Anna', true, undefined);
	});

	it.each([
		['pushed', { event: 'pushed' }, 'gepusht'],
		['skipped', { event: 'skipped' }, 'übersprungen'],
		['failed', { event: 'failed', error: 'Gbrain offline' }, 'fehlgeschlagen'],
		['ended while aborted', { event: 'session_done', aborted: true }, 'übersprungen'],
		['ended without a result', { event: 'session_done', aborted: false }, 'fehlgeschlagen']
	])('follows the engine: %s', async (_, event, status) => {
		const page = await mountPage();
		await page.drop(['/in/a.pdf', '/in/b.pdf']);
		await page.emit(previewOf(1, '/in/a.pdf'));
		await page.emit({ session: 1, ...event });
		const row = screen.getByTitle('/in/a.pdf').closest('li')!;
		expect(within(row).getByText(status)).toBeTruthy();
	});

	it('cancels everything: queued files are skipped and running sessions end', async () => {
		const page = await mountPage();
		await page.drop(['/in/a.pdf', '/in/b.pdf', '/in/c.pdf']);
		await fireEvent.click(screen.getByRole('button', { name: 'Alles abbrechen' }));
		expect(mocked.cancelSession).toHaveBeenCalledTimes(1);
		await page.emit({ event: 'session_done', session: 1, aborted: true });
		expect(screen.getByText(/3 übersprungen/)).toBeTruthy();
		expect(started()).toEqual([['/in/a.pdf']]);
	});

	it('cancels one queued file, leaving the started one alone', async () => {
		const page = await mountPage();
		await page.drop(['/in/a.pdf', '/in/b.pdf']);
		await fireEvent.click(screen.getByRole('button', { name: 'Auftrag für b.pdf abbrechen' }));
		const row = screen.getByTitle('/in/b.pdf').closest('li')!;
		expect(within(row).getByText('übersprungen')).toBeTruthy();
		await page.emit(previewOf(1, '/in/a.pdf'));
		expect(started()).toEqual([['/in/a.pdf']]);
	});

	it('sums up a batch and leads to the history', async () => {
		const page = await mountPage();
		await page.drop(['/in/a.pdf', '/in/b.pdf', '/in/c.pdf']);
		for (const [session, file, result] of [
			[1, '/in/a.pdf', { event: 'pushed' }],
			[2, '/in/b.pdf', { event: 'pushed' }],
			[3, '/in/c.pdf', { event: 'failed', error: 'zu groß' }]
		] as const) {
			await page.emit(previewOf(session, file));
			await page.emit({ session, file, ...result });
			await page.emit({ event: 'session_done', session, aborted: false });
		}
		const summary = page.container.querySelector('.summary')!;
		expect(summary.querySelector('p')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
			'✓ 2 gepusht ✕ 1 fehlgeschlagen'
		);
		expect(within(summary as HTMLElement).getByText('zu groß')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Zum Verlauf' }));
		expect(screen.getByRole('button', { name: 'Verlauf' }).classList.contains('active')).toBe(true);
	});
});

describe('auto push', () => {
	async function countdownPage(seconds: number) {
		settings.auto_push_enabled = true;
		settings.auto_push_seconds = seconds;
		vi.useFakeTimers();
		return previewShown();
	}
	const countdown = () => document.querySelector('.countdown')?.textContent;
	const tick = (seconds: number) => act(() => vi.advanceTimersByTime(seconds * 1000));

	it('counts down once a second and pushes with the proposals at 0', async () => {
		await countdownPage(60);
		expect(countdown()).toBe('60 s');
		await tick(3);
		expect(countdown()).toBe('57 s');
		await tick(57);
		expect(mocked.confirmDecision).toHaveBeenCalledWith(1, 'push', undefined, undefined, 'person', 'Anna', true, undefined);
		await tick(5);
		expect(mocked.confirmDecision).toHaveBeenCalledTimes(1);
	});

	it('waits while the user writes a context or edits the text', async () => {
		await countdownPage(10);
		await tick(2);
		const context = screen.getByRole('textbox', { name: /Kontext ergänzen/ });
		await fireEvent.input(context, { target: { value: 'wichtig' } });
		await tick(30);
		expect(countdown()).toBe('8 s');
		await fireEvent.input(context, { target: { value: '   ' } });
		await tick(1);
		expect(countdown()).toBe('7 s');
		await fireEvent.click(screen.getByRole('button', { name: 'Bearbeiten' }));
		await tick(30);
		expect(countdown()).toBe('7 s');
		expect(mocked.confirmDecision).not.toHaveBeenCalled();
	});

	it.each([
		[2, '5 s'],
		[0, '60 s']
	])('auto_push_seconds %i counts from %s', async (seconds, shown) => {
		await countdownPage(seconds);
		expect(countdown()).toBe(shown);
	});

	it('starts again for the next preview', async () => {
		const page = await countdownPage(10);
		await page.drop(['/in/b.pdf']);
		await page.emit(previewOf(2, '/in/b.pdf'));
		await tick(4);
		await page.emit({ event: 'pushed', session: 1 });
		expect(screen.getByRole('heading', { name: 'b.pdf' })).toBeTruthy();
		expect(countdown()).toBe('10 s');
	});

	it('shows no countdown when auto push is off', async () => {
		await previewShown();
		expect(countdown()).toBeUndefined();
	});

	// A link in a web page or a mail can name any file the user can read: nothing reads it, not
	// the engine and not a base, before the user asks for its preview on a card naming it.
	async function linkedFile() {
		settings.auto_push_enabled = true;
		settings.auto_push_seconds = 10;
		vi.useFakeTimers();
		mocked.takeStartupFiles.mockResolvedValueOnce([{ path: '/home/u/.ssh/id_ed25519', from_link: true }]);
		const page = await mountPage();
		await tick(120);
		return page;
	}
	const linkCard = () => document.querySelector('.link-card') as HTMLElement | null;

	it('starts nothing for a file a link handed over until the user asks for its preview', async () => {
		const page = await linkedFile();
		expect(mocked.startSession).not.toHaveBeenCalled();
		expect(within(linkCard()!).getByRole('heading').textContent).toBe('id_ed25519');
		expect(linkCard()!.textContent).toContain('/home/u/.ssh');
		await fireEvent.click(within(linkCard()!).getByRole('button', { name: 'Vorschau erstellen' }));
		expect(started()).toEqual([['/home/u/.ssh/id_ed25519']]);
		expect(linkCard()).toBeNull();
		// From here it is a preview as any other, its countdown included.
		await page.emit(previewOf(1, '/home/u/.ssh/id_ed25519'));
		expect(countdown()).toBe('10 s');
		await tick(10);
		expect(mocked.confirmDecision.mock.calls[0].slice(0, 2)).toEqual([1, 'push']);
	});

	it('drops a linked file the user skips on its card, and the files after it go on', async () => {
		const page = await linkedFile();
		await page.drop(['/in/b.pdf']);
		expect(started()).toEqual([['/in/b.pdf']]);
		await fireEvent.click(within(linkCard()!).getByRole('button', { name: 'Überspringen' }));
		expect(linkCard()).toBeNull();
		await tick(120);
		expect(started()).toEqual([['/in/b.pdf']]);
		expect(mocked.confirmDecision).not.toHaveBeenCalled();
	});

	// A watch folder's file an earlier run moved into "Importiert" but never recorded: read at
	// once, as its folder asked, in the base it was meant for, and pushed only on the user's word.
	it('asks before pushing a file an earlier run left unfinished, in its own base', async () => {
		settings.auto_push_enabled = true;
		settings.auto_push_seconds = 10;
		settings.gbrain_profiles!.push({ id: 'p2', name: 'Team', url: 'stdio:gbrain serve' });
		vi.useFakeTimers();
		const file = '/in/Importiert/x.pdf';
		mocked.takeStartupFiles.mockResolvedValueOnce([{ path: file, from_link: false, confirm: true, gbrain: 'p2' }]);
		const page = await mountPage();
		expect(linkCard()).toBeNull();
		expect(started()).toEqual([[file]]);
		await page.emit(previewOf(1, file));
		expect(countdown()).toBeUndefined();
		await tick(120);
		expect(mocked.confirmDecision).not.toHaveBeenCalled();
		await fireEvent.click(screen.getByRole('button', { name: 'Ins Gbrain pushen' }));
		expect(mocked.confirmDecision.mock.calls[0][7]).toBe('p2');
	});

	it('keeps the countdown for a file from Finder or a watch folder', async () => {
		settings.auto_push_enabled = true;
		settings.auto_push_seconds = 10;
		vi.useFakeTimers();
		mocked.takeStartupFiles.mockResolvedValueOnce([{ path: '/in/x.pdf', from_link: false }]);
		const page = await mountPage();
		expect(linkCard()).toBeNull();
		await page.emit(previewOf(1, '/in/x.pdf'));
		expect(countdown()).toBe('10 s');
	});
});

describe('frame', () => {
	it('takes startup files every second and on "files-received"', async () => {
		vi.useFakeTimers();
		await mountPage();
		expect(mocked.takeStartupFiles).toHaveBeenCalledTimes(1);
		mocked.takeStartupFiles.mockResolvedValueOnce([{ path: '/inbox/x.pdf', from_link: false }]);
		await act(() => vi.advanceTimersByTime(1000));
		await settle();
		expect(started()).toEqual([['/inbox/x.pdf']]);
		mocked.listenFilesReceived.mock.calls[0][0]();
		expect(mocked.takeStartupFiles).toHaveBeenCalledTimes(3);
	});

	it('shows the drop overlay while files are dragged over the window', async () => {
		const page = await mountPage();
		const overlay = () => document.querySelector('.drop-overlay');
		await act(() => page.drops.over());
		expect(overlay()?.textContent).toContain('Dateien ablegen, um sie ins Gbrain zu pushen');
		await act(() => page.drops.leave());
		expect(overlay()).toBeNull();
		await act(() => page.drops.over());
		await page.drop(['/in/a.pdf']);
		expect(overlay()).toBeNull();
		expect(started()).toEqual([['/in/a.pdf']]);
	});

	it('marks the current-push segment with a busy dot and the count of queued files', async () => {
		const page = await mountPage();
		expect((sessionButton() as HTMLButtonElement).disabled).toBe(true);
		await page.drop(['/in/a.pdf', '/in/b.pdf', '/in/c.pdf']);
		expect((sessionButton() as HTMLButtonElement).disabled).toBe(false);
		expect(sessionButton().querySelector('.busy-dot')).not.toBeNull();
		expect(sessionButton().querySelector('.queue-badge')?.textContent?.trim()).toBe('+2');
		expect(sessionButton().querySelector('.queue-badge')?.getAttribute('title')).toBe(
			'2 Datei(en) beauftragt'
		);
	});

	it('applies the language of the settings', async () => {
		settings.language = 'en';
		await mountPage();
		expect(screen.getByRole('button', { name: 'History' })).toBeTruthy();
	});

	// Changes not saved never go without a word, also a language the page already shows.
	it.each([
		['stays on the settings page with the changes', 'Keep editing', 'settings', 'en', 0],
		['discards them and takes the stored language back', 'Discard', 'history', 'de', 0],
		['saves them, then goes', 'Save', 'history', 'en', 1]
	])('leaving the settings with changes asks first: %s', async (_, answer, shown, lang, saves) => {
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: 'Einstellungen' }));
		await settle();
		const language = screen.getAllByRole('combobox')[0] as HTMLSelectElement;
		await fireEvent.change(language, { target: { value: 'en' } });
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'History' }));
		await settle();
		const question = screen.getByRole('dialog', { name: 'Your changes are not saved yet.' });
		expect(document.activeElement?.textContent?.trim()).toBe('Save');
		expect(await accessibilityViolations(question)).toEqual([]);
		await fireEvent.click(within(question).getByRole('button', { name: answer }));
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(get(locale)).toBe(lang);
		expect(mocked.saveSettings).toHaveBeenCalledTimes(saves);
		const active = shown === 'settings' ? screen.getByRole('button', { name: /Einstellungen|Settings/ }) : document.querySelector('.segments .active');
		expect(active?.classList.contains('active')).toBe(true);
		if (shown === 'history') expect(active?.textContent?.trim()).toMatch(/Verlauf|History/);
	});

	it('leaves the settings without a question when nothing changed', async () => {
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: 'Einstellungen' }));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Verlauf' }));
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(screen.getByRole('button', { name: 'Verlauf' }).classList.contains('active')).toBe(true);
	});

	it('the gear opens the settings and, pressed there, the history; a save reaches the frame', async () => {
		settings.auto_push_enabled = true;
		const page = await mountPage();
		const gear = screen.getByRole('button', { name: 'Einstellungen' });
		await fireEvent.click(gear);
		await settle();
		expect(gear.classList.contains('active')).toBe(true);
		expect(screen.getByRole('heading', { name: 'Sprache' })).toBeTruthy();

		await fireEvent.click(screen.getByRole('switch', { name: /Push automatisch|Automatisch pushen/ }));
		await fireEvent.click(screen.getByRole('switch', { name: /Kontext-Chip/ }));
		await fireEvent.input(screen.getByDisplayValue('ctrl+alt+c'), { target: { value: 'cmd+shift+k' } });
		await fireEvent.click(screen.getByRole('button', { name: 'Speichern' }));
		await settle();

		const historyLoads = mocked.getHistory.mock.calls.length;
		await fireEvent.click(gear);
		await settle();
		expect(gear.classList.contains('active')).toBe(false);
		expect(screen.getByRole('button', { name: 'Verlauf' }).classList.contains('active')).toBe(true);
		expect(mocked.getHistory.mock.calls.length).toBe(historyLoads + 1);

		await fireEvent.keyDown(document.body, { key: '/', ctrlKey: true });
		const sheet = screen.getByRole('dialog', { name: 'Tastaturkürzel' });
		expect([...sheet.querySelectorAll('kbd')].map((k) => k.textContent)).toContain('Strg Umschalt K');
		await fireEvent.keyDown(sheet, { key: 'Escape' });
		await page.drop(['/in/a.pdf']);
		await page.emit(previewOf(1, '/in/a.pdf'));
		expect(document.querySelector('.countdown')).toBeNull();
	});

	it('goes on when a listener cannot be registered', async () => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => {});
		mocked.listenFilesReceived.mockRejectedValueOnce('no bridge');
		const page = await mountPage();
		expect(error).toHaveBeenCalledWith('Listener-Registrierung fehlgeschlagen:', 'no bridge');
		await page.drop(['/in/a.pdf']);
		expect(started()).toEqual([['/in/a.pdf']]);
		error.mockRestore();
	});

	describe('shortcuts sheet', () => {
		const sheet = () => screen.queryByRole('dialog', { name: 'Tastaturkürzel' });
		const toggle = () => fireEvent.keyDown(document.body, { key: '/', ctrlKey: true });

		it.each([
			// The overview's own group follows the global one.
			[false, ['Alt N', 'Alt Space', 'Alt T', 'Strg /', 'Strg ⏎']],
			[true, ['Alt N', 'Alt Space', 'Alt T', 'Strg /', 'Strg Alt C', 'Strg ⏎']]
		])('lists the global shortcuts with the context chip %s', async (chip, combos) => {
			settings.context_chip_enabled = chip;
			await mountPage();
			await toggle();
			expect([...sheet()!.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(combos);
			await toggle();
			expect(sheet()).toBeNull();
		});

		it('closes with Escape, which nothing behind it sees', async () => {
			await previewShown();
			await toggle();
			expect(sheet()!.textContent).toContain('Vorschau pushen');
			await fireEvent.keyDown(sheet()!, { key: 'Escape' });
			expect(sheet()).toBeNull();
			expect(mocked.confirmDecision).not.toHaveBeenCalled();
		});

		it('keeps Enter from the preview behind it', async () => {
			await previewShown();
			await toggle();
			await fireEvent.keyDown(sheet()!, { key: 'Enter' });
			await fireEvent.keyDown(document.body, { key: 'Enter' });
			expect(mocked.confirmDecision).not.toHaveBeenCalled();
			await fireEvent.keyDown(sheet()!, { key: 'Escape' });
			await fireEvent.keyDown(document.body, { key: 'Enter' });
			expect(mocked.confirmDecision).toHaveBeenCalledTimes(1);
		});

		it('closes only itself when it lies over the history detail', async () => {
			const row: HistoryRow = { id: 2, status: 'ok', ts: Date.now(), name: 'n.md', file: '/n.md' };
			mocked.getHistory.mockResolvedValue([row]);
			await mountPage();
			await fireEvent.click(screen.getByRole('button', { name: /n\.md/ }));
			await settle();
			await toggle();
			await fireEvent.keyDown(sheet()!, { key: 'Escape' });
			expect(sheet()).toBeNull();
			expect(screen.getByRole('dialog', { name: 'n.md' })).toBeTruthy();
			await fireEvent.keyDown(document.body, { key: 'Escape' });
			expect(screen.queryByRole('dialog', { name: 'n.md' })).toBeNull();
		});

		it('closes on a click on the backdrop, not on the sheet', async () => {
			await mountPage();
			await toggle();
			await fireEvent.click(sheet()!);
			expect(sheet()).not.toBeNull();
			await fireEvent.click(sheet()!.parentElement!);
			expect(sheet()).toBeNull();
		});
	});
});

describe('overview', () => {
	it('is the first view of the toolbar and the one the window opens on', async () => {
		await mountPage();
		const segments = [...document.querySelectorAll('.segments button')];
		expect(segments[0].textContent?.trim()).toBe('Übersicht');
		expect(segments[0].classList.contains('active')).toBe(true);
		expect(screen.getByRole('heading', { name: 'Dein Second Brain fragen' })).toBeTruthy();
	});

	it('reloads the history when the overview is chosen again', async () => {
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: 'Verlauf' }));
		await settle();
		const loads = mocked.getHistory.mock.calls.length;
		await fireEvent.click(screen.getByRole('button', { name: 'Übersicht' }));
		await settle();
		expect(mocked.getHistory).toHaveBeenCalledTimes(loads + 1);
		expect(screen.getByRole('heading', { name: 'Dein Second Brain fragen' })).toBeTruthy();
	});
});

describe('history in the frame', () => {
	const failed = (id: number, extra: Partial<HistoryRow> = {}): HistoryRow => ({
		id,
		status: 'failed',
		ts: Date.now(),
		file: `/in/f${id}.pdf`,
		name: `f${id}.pdf`,
		error: 'Gbrain offline',
		has_retry: true,
		...extra
	});

	async function historyPage(rows: HistoryRow[]) {
		mocked.getHistory.mockResolvedValue(rows);
		const page = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: 'Verlauf' }));
		await settle();
		return page;
	}
	const retryButton = () => screen.getByRole('button', { name: /Erneut senden|Sende erneut/ });

	it('retries a failed push until its session ends, then reloads the history', async () => {
		mocked.retryPush.mockResolvedValue(7);
		const page = await historyPage([failed(4)]);
		await fireEvent.click(retryButton());
		await settle();
		expect(mocked.retryPush).toHaveBeenCalledWith(4);
		expect(retryButton().textContent?.trim()).toBe('Sende erneut …');
		expect((retryButton() as HTMLButtonElement).disabled).toBe(true);
		const loads = mocked.getHistory.mock.calls.length;
		await page.emit({ event: 'pushed', session: 7 });
		expect(mocked.getHistory).toHaveBeenCalledTimes(loads);
		await page.emit({ event: 'session_done', session: 7, aborted: false });
		expect(mocked.getHistory).toHaveBeenCalledTimes(loads + 1);
		expect(retryButton().textContent?.trim()).toBe('Erneut senden');
	});

	it('keeps the newer history when an older load answers after it', async () => {
		mocked.retryPush.mockResolvedValue(7);
		const page = await historyPage([failed(4)]);
		await fireEvent.click(retryButton());
		await settle();
		let stale!: (rows: HistoryRow[]) => void;
		mocked.getHistory.mockImplementationOnce(() => new Promise((resolve) => (stale = resolve)));
		await fireEvent.click(screen.getByRole('button', { name: 'Verlauf' }));
		mocked.getHistory.mockResolvedValue([]);
		await page.emit({ event: 'session_done', session: 7, aborted: false });
		expect(screen.queryByText('f4.pdf')).toBeNull();
		stale([failed(4)]);
		await settle();
		expect(screen.queryByText('f4.pdf')).toBeNull();
	});

	it.each([
		['without retry data', failed(4, { has_retry: false }), undefined],
		['answered with retry_unavailable', failed(4), 'retry_unavailable']
	])('queues the file as a new capture when a record is %s', async (_, record, refusal) => {
		if (refusal) mocked.retryPush.mockRejectedValue(refusal);
		await historyPage([record]);
		await fireEvent.click(retryButton());
		await settle();
		expect(started()).toEqual([['/in/f4.pdf']]);
		expect(mocked.retryPush).toHaveBeenCalledTimes(refusal ? 1 : 0);
	});

	it('shows any other retry error under the record and lets it be tried again', async () => {
		mocked.retryPush.mockRejectedValueOnce('Verlaufseintrag nicht gefunden').mockResolvedValueOnce(8);
		await historyPage([failed(4)]);
		await fireEvent.click(retryButton());
		await settle();
		expect(screen.getByText('Verlaufseintrag nicht gefunden')).toBeTruthy();
		await fireEvent.click(retryButton());
		await settle();
		expect(mocked.retryPush).toHaveBeenCalledTimes(2);
		expect(screen.queryByText('Verlaufseintrag nicht gefunden')).toBeNull();
	});

	it('opens the detail with the full entry, or with the row when there is none', async () => {
		const row: HistoryRow = { id: 2, status: 'ok', ts: Date.now(), name: 'n.md', slug: 'n', file: '/n.md' };
		mocked.getHistoryEntry.mockResolvedValueOnce({ ...row, content: '# Voller Text' });
		await historyPage([row]);
		await fireEvent.click(screen.getByRole('button', { name: /n\.md/ }));
		await settle();
		expect(screen.getByRole('dialog', { name: 'n.md' }).querySelector('h1')?.textContent).toBe('Voller Text');
		await fireEvent.click(screen.getByRole('button', { name: 'Schließen (Esc)' }));
		await fireEvent.click(screen.getByRole('button', { name: /n\.md/ }));
		await settle();
		expect(screen.getByText('Für diesen Eintrag ist kein Inhalt gespeichert.')).toBeTruthy();
	});

	it.each([
		['its own knowledge base', 'p9', 'p9', 'p1'],
		['the default one when it names none', '', 'p1', 'p1'],
		// As the backend resolves a default that names no configured base: the first one.
		['the first base when the default names none configured', '', 'p1', 'weg']
	])('deletes a pushed note from %s, then the record', async (_, gbrain, profile, defaultGbrain) => {
		settings.default_gbrain = defaultGbrain;
		const row: HistoryRow = { id: 3, status: 'ok', ts: Date.now(), name: 'n.md', slug: 'n', gbrain };
		await historyPage([row]);
		await fireEvent.contextMenu(screen.getByRole('button', { name: /n\.md/ }));
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Aus dem Gbrain löschen' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Löschen' }));
		await settle();
		expect(mocked.brainDeletePage).toHaveBeenCalledWith(profile, 'n');
		expect(mocked.deleteHistoryEntry).toHaveBeenCalledWith(3);
		expect(screen.queryByRole('alertdialog')).toBeNull();
	});

	async function deleteWhenTheEngineAnswers(answer: string) {
		mocked.brainDeletePage.mockRejectedValueOnce(answer);
		const row: HistoryRow = { id: 3, status: 'ok', ts: Date.now(), name: 'n.md', slug: 'n', gbrain: '' };
		await historyPage([row]);
		await fireEvent.contextMenu(screen.getByRole('button', { name: /n\.md/ }));
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Aus dem Gbrain löschen' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Löschen' }));
		await settle();
	}

	it('keeps the record when the note cannot be deleted', async () => {
		await deleteWhenTheEngineAnswers('Profil nicht gefunden');
		expect(within(screen.getByRole('alertdialog')).getByText('Profil nicht gefunden')).toBeTruthy();
		expect(mocked.deleteHistoryEntry).not.toHaveBeenCalled();
	});

	// An earlier delete removed the note and could not remove the record: the record goes now.
	it('removes the record of a note that is already gone', async () => {
		await deleteWhenTheEngineAnswers('Seite nicht gefunden: n');
		expect(mocked.deleteHistoryEntry).toHaveBeenCalledWith(3);
		expect(screen.queryByRole('alertdialog')).toBeNull();
	});
});

describe('brain and chat in the frame', () => {
	it('shows the views in toolbar order and opens a requested note only when asked', async () => {
		await mountPage();
		const segments = screen.getAllByRole('button').filter((b) => b.closest('.segments'));
		expect(segments.map((b) => b.textContent?.trim())).toEqual(['Übersicht', 'Verlauf', 'Brain', 'Chat', 'Aktueller Push']);

		const openNote = mocked.listenOpenNote.mock.calls[0][0];
		openNote({ base: 'p1', slug: 'anna' });
		await settle();
		expect(screen.getByRole('button', { name: 'Brain' }).classList.contains('active')).toBe(true);
		expect(mocked.brainGetPage).toHaveBeenCalledWith('p1', 'anna');

		await fireEvent.click(screen.getByRole('button', { name: 'Chat' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Brain' }));
		await settle();
		expect(mocked.brainGetPage).toHaveBeenCalledTimes(1);
		expect(screen.getByText('Keine Notiz ausgewählt')).toBeTruthy();
	});
});

describe('a note asked for from elsewhere opens in the knowledge base it came from', () => {
	const team = { id: 'team', name: 'Team', url: 'https://team' };
	const privat = { id: 'privat', name: 'Privat', url: 'stdio:gbrain serve' };
	const pushed: HistoryRow = { id: 1, status: 'ok', ts: Date.now(), name: 'a.md' };
	const federated = [
		{ profile: 'team', name: 'Team', ok: true, answer: JSON.stringify({ answer: 'Siehe [[anna]].' }), error: '' },
		{ profile: 'privat', name: 'Privat', ok: true, answer: JSON.stringify({ answer: 'Auch [[bert]].' }), error: '' }
	];
	const click = async (element: Element) => {
		await fireEvent.click(element);
		await settle();
	};
	const ask = async (field: HTMLElement, send: string) => {
		await fireEvent.input(field, { target: { value: 'Wer?' } });
		await click(screen.getByRole('button', { name: send }));
	};
	const overviewAsksAll = async () => {
		await fireEvent.change(screen.getByTitle('Gbrain-Endpunkt'), { target: { value: '__all__' } });
		await ask(screen.getByPlaceholderText(/^Frage an dein Gbrain/), 'Fragen');
	};
	const chatAsks = async (target: string) => {
		await click(screen.getByRole('button', { name: 'Chat' }));
		await fireEvent.change(screen.getByRole('combobox', { name: 'Brains' }), { target: { value: target } });
		await ask(screen.getByPlaceholderText(/^Schreib deinem Brain/), 'Senden');
	};
	const chip = () => mocked.listenOpenNote.mock.calls[0][0];
	afterEach(() => {
		brainBrowserState.activeProfile = null;
		localStorage.clear();
	});

	// The browser remembers Team and the default is Privat, so a request that loses its base
	// lands in the wrong one.
	const cases: { from: string; produce: () => Promise<void>; opens: [string, string] | null }[] = [
		{
			from: 'the overview’s on-this-day panel',
			produce: () => click(screen.getByRole('button', { name: 'Rom-Reise' })),
			opens: ['privat', 'rom']
		},
		{
			from: 'a contradiction',
			produce: () => click(screen.getByRole('button', { name: 'budget-2' })),
			opens: ['privat', 'budget-2']
		},
		{
			from: 'an anomaly hint',
			produce: () => click(screen.getByRole('button', { name: /^5× Reise/ })),
			opens: ['privat', 'reise']
		},
		{
			from: 'a wikilink of one base’s section of an all-brains answer in the overview',
			produce: async () => {
				await overviewAsksAll();
				await click(screen.getByText('bert'));
			},
			opens: ['privat', 'bert']
		},
		{
			from: 'a wikilink of one base’s section of an all-brains answer in the chat',
			produce: async () => {
				await chatAsks('__all__');
				await click(screen.getByText('bert'));
			},
			opens: ['privat', 'bert']
		},
		{
			from: 'a source chip of a single-base chat answer after the selector moved',
			produce: async () => {
				await chatAsks('privat');
				await fireEvent.change(screen.getByRole('combobox', { name: 'Brains' }), { target: { value: 'team' } });
				await click(screen.getByRole('button', { name: 'anna' }));
			},
			opens: ['privat', 'anna']
		},
		{
			from: 'the context chip, asked again for the same note after the place changed',
			produce: async () => {
				chip()({ base: 'privat', slug: 'anna' });
				await settle();
				await click(screen.getByRole('button', { name: 'Team' }));
				chip()({ base: 'privat', slug: 'anna' });
				await settle();
			},
			opens: ['privat', 'anna']
		},
		{
			from: 'the context chip naming a base the settings removed',
			produce: async () => {
				chip()({ base: 'alt', slug: 'anna' });
				await settle();
			},
			opens: null
		}
	];

	it.each(cases)('from $from', async ({ produce, opens }) => {
		localStorage.clear();
		brainBrowserState.activeProfile = 'team';
		settings.gbrain_profiles = [team, privat];
		settings.default_gbrain = 'privat';
		mocked.getHistory.mockResolvedValue([pushed]);
		mocked.brainOnThisDay.mockResolvedValue([{ date: '2020-05-01', summary: 'Rom-Reise', page_slug: 'rom' }]);
		mocked.brainContradictions.mockResolvedValue({
			contradictions: [{ severity: 'high', a: { slug: 'budget' }, b: { slug: 'budget-2' } }]
		});
		mocked.brainAnomalies.mockResolvedValue([{ count: 5, cohort_value: 'Reise', baseline_mean: 1, page_slugs: ['reise'] }]);
		mocked.brainThinkAll.mockResolvedValue(federated);
		mocked.brainThink.mockResolvedValue(JSON.stringify({ answer: 'Das ist [[anna]].', citations: ['anna'] }));
		mocked.brainStats.mockResolvedValue({ online: true });
		await mountPage();

		await produce();

		expect(screen.getByRole('button', { name: 'Brain' }).classList.contains('active')).toBe(true);
		const place = () => screen.getByRole('button', { pressed: true, name: /^(Team|Privat)$/ }).textContent;
		if (opens) {
			expect(mocked.brainGetPage).toHaveBeenLastCalledWith(...opens);
			expect(place()).toBe(opens[0] === 'team' ? 'Team' : 'Privat');
		} else {
			// A base this window never knew has no name to be told by.
			expect(screen.getByText('Das Brain dieser Notiz wurde entfernt.')).toBeTruthy();
			expect(mocked.brainGetPage).not.toHaveBeenCalled();
			expect(place()).toBe('Team');
		}
	});
});

const sheets = () => ({
	brainSetup: screen.queryByRole('dialog', { name: 'Brain einrichten' }) !== null,
	offer: screen.queryByRole('dialog', { name: 'Lokale Suche aktivieren' }) !== null
});

describe('set-up sheets after the settings load', () => {
	const ready = { gbrain: true, initialized: true, stdio_url: 'stdio:/h/.bun/bin/gbrain serve' };
	const remote = { id: 'r', name: 'Team', url: 'https://team.example' };
	const local = { id: 'p1', name: 'Privat', url: ' stdio:gbrain serve' };

	// Each case: the settings changed from the fixture, what the status command answers, and
	// which sheet shows.
	const cases: {
		name: string;
		change: Partial<Settings>;
		status: LocalBrainStatus | Error;
		brainSetup: boolean;
		offer: boolean;
		asked: boolean;
	}[] = [
		{ name: 'a local default without GBrain', change: {}, status: new Error('x'), brainSetup: true, offer: false, asked: true },
		{ name: 'a local default not initialised', change: {}, status: { gbrain: true, initialized: false }, brainSetup: true, offer: false, asked: true },
		{ name: 'no profile at all, GBrain missing', change: { gbrain_profiles: [], default_gbrain: '' }, status: { gbrain: false }, brainSetup: true, offer: false, asked: true },
		{ name: 'a remote default, no GBrain anywhere', change: { gbrain_profiles: [remote], default_gbrain: 'r' }, status: new Error('x'), brainSetup: false, offer: false, asked: false },
		{ name: 'a remote default named by id, a local one too', change: { gbrain_profiles: [local, remote], default_gbrain: 'r', local_search_offer_dismissed: false }, status: ready, brainSetup: false, offer: true, asked: true },
		{ name: 'an unknown default falls back to the first, remote', change: { gbrain_profiles: [remote, local], default_gbrain: 'gone' }, status: new Error('x'), brainSetup: false, offer: false, asked: false },
		{ name: 'a ready GBrain not yet offered local search', change: { local_search_offer_dismissed: false }, status: ready, brainSetup: false, offer: true, asked: true },
		{ name: 'local search declined before', change: {}, status: ready, brainSetup: false, offer: false, asked: true },
		{ name: 'embeddings already local', change: { local_search_offer_dismissed: false, embedding_provider: 'local' }, status: ready, brainSetup: false, offer: false, asked: true }
	];

	it.each(cases)('$name', async ({ change, status, brainSetup, offer, asked }) => {
		Object.assign(settings, change);
		if (status instanceof Error) mocked.localBrainStatus.mockRejectedValue('nicht gefunden');
		else mocked.localBrainStatus.mockResolvedValue(status);
		await mountPage();
		expect(sheets()).toEqual({ brainSetup, offer });
		expect(mocked.localBrainStatus.mock.calls.length > 0).toBe(asked);
	});

	it('opens a first start in the wizard, with no segment marked and no check run', async () => {
		settings.onboarding_done = false;
		const page = await mountPage();
		expect(screen.getByText('Willkommen')).toBeTruthy();
		expect(page.container.querySelector('.segments button.active')).toBeNull();
		expect(sheets()).toEqual({ brainSetup: false, offer: false });
		// The wizard reads the status for itself; the frame asked nothing before it.
		expect(mocked.localBrainStatus).toHaveBeenCalledTimes(1);
	});

	it('the brain set-up: a finished install closes it and reloads the settings', async () => {
		mocked.localBrainStatus.mockRejectedValue('nicht gefunden');
		await mountPage();
		const loads = mocked.getSettings.mock.calls.length;
		mocked.localBrainStatus.mockResolvedValue(ready);
		await fireEvent.click(screen.getByRole('button', { name: 'Lokal auf diesem Gerät einrichten' }));
		await settle();
		expect(sheets().brainSetup).toBe(false);
		// The dialog's own fresh copy, then the frame's reload.
		expect(mocked.getSettings.mock.calls.length).toBe(loads + 2);
	});

	it('the brain set-up: the remote button closes it and opens the settings', async () => {
		mocked.localBrainStatus.mockRejectedValue('nicht gefunden');
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: 'Ich habe ein Remote-Brain' }));
		await settle();
		expect(sheets().brainSetup).toBe(false);
		expect(screen.getByRole('button', { name: 'Einstellungen' }).classList.contains('active')).toBe(true);
	});

	it('the local search offer: done closes it and reloads, later closes it', async () => {
		settings.local_search_offer_dismissed = false;
		mocked.localBrainStatus.mockResolvedValue(ready);
		await mountPage();
		const loads = mocked.getSettings.mock.calls.length;
		await fireEvent.click(screen.getByRole('button', { name: 'Lokale Suche einrichten' }));
		await settle();
		expect(sheets().offer).toBe(false);
		// The offer's fresh copy, then the frame's reload.
		expect(mocked.getSettings.mock.calls.length).toBe(loads + 2);
	});
});

describe('wizard in the frame', () => {
	beforeEach(() => {
		settings.onboarding_done = false;
	});

	it('done leads to the overview and reloads, so the checks run', async () => {
		mocked.localBrainStatus.mockRejectedValue('nicht gefunden');
		await mountPage();
		mocked.saveSettings.mockImplementation(async (saved) => {
			settings = saved as Settings;
			return null;
		});
		await fireEvent.click(screen.getByRole('button', { name: 'Überspringen' }));
		await settle();
		expect(settings.onboarding_done).toBe(true);
		expect(screen.getByRole('button', { name: 'Übersicht' }).classList.contains('active')).toBe(true);
		expect(screen.getByRole('dialog', { name: 'Brain einrichten' })).toBeTruthy();
	});

	it('hands the example document to the push queue after the settings were reloaded', async () => {
		// Reloaded outside the overview, the settings run no check even now that the wizard is done.
		mocked.localBrainStatus.mockRejectedValue('nicht gefunden');
		mocked.saveSettings.mockImplementation(async (saved) => {
			settings = saved as Settings;
			return null;
		});
		await mountPage();
		for (let i = 0; i < 3; i++) await fireEvent.click(screen.getByRole('button', { name: 'Weiter' }));
		const loads = mocked.getSettings.mock.calls.length;
		await fireEvent.click(screen.getByRole('button', { name: 'Beispiel ausprobieren' }));
		await settle();
		expect(mocked.getSettings.mock.calls.length).toBe(loads + 1);
		expect(started()).toEqual([['/tmp/Parloom-Beispiel.md']]);
		expect(sessionButton().classList.contains('active')).toBe(true);
		expect(sheets()).toEqual({ brainSetup: false, offer: false });
	});

	it('is opened again from the settings page', async () => {
		settings.onboarding_done = true;
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: 'Einstellungen' }));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Einrichtung prüfen' }));
		await settle();
		expect(screen.getByText('Willkommen')).toBeTruthy();
	});
});
