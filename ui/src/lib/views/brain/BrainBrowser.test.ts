import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi, type Mock } from 'vitest';
import * as commands from '$lib/commands';
import { loadLanguage, locale } from '$lib/i18n';
import { settle } from '$lib/testing';
import BrainBrowser from './BrainBrowser.svelte';
import { brainBrowserState } from './brainBrowserState';

vi.mock('$lib/commands', () => {
	const answer = (value: unknown) => vi.fn(async () => value);
	return {
		brainListPages: vi.fn(),
		brainListPagesAll: vi.fn(),
		brainGetPage: vi.fn(),
		brainRelations: answer({ links: [], backlinks: [] }),
		brainFacts: answer([]),
		brainTrajectory: answer([]),
		brainUpdatePage: answer({ ok: true }),
		brainDeletePage: answer('Gelöscht'),
		brainMergePages: answer({ ok: true }),
		brainAddTag: answer({ ok: true }),
		brainRemoveTag: answer({ ok: true }),
		brainAddLink: answer({ ok: true }),
		brainRemoveLink: answer({ ok: true }),
		brainThinkCancel: answer(null),
		brainForgetFact: vi.fn(),
		brainVersions: vi.fn(),
		brainRevertVersion: vi.fn(),
		brainExperts: vi.fn(),
		backfillTitles: vi.fn(),
		brainTrash: vi.fn(),
		brainRestorePage: vi.fn(),
		revealPath: answer(undefined),
		openUrl: answer(undefined)
	};
});

const mocked = vi.mocked(commands);
const profiles = [
	{ id: 'team', name: 'Team', url: 'stdio:team' },
	{ id: 'privat', name: 'Privat', url: 'stdio:privat' }
];
const page = (slug: string, title = slug, extra = {}) => ({ slug, title, type: 'note', ...extra });

beforeEach(() => {
	releases = [];
	locale.set('de');
	Object.assign(brainBrowserState, { activeFacet: 'all', activeTag: null, activeProfile: null });
	mocked.brainListPages.mockResolvedValue([page('anna', 'Anna', { updated_at: '2024-02-01' }), page('bert', 'Bert')]);
	mocked.brainGetPage.mockImplementation(async (_, slug) => JSON.stringify({ title: slug, content: `Text ${slug}` }));
});

afterEach(() => {
	vi.resetAllMocks();
	localStorage.clear();
});

async function mount(props = {}) {
	const view = render(BrainBrowser, { gbrainProfiles: profiles, defaultGbrain: 'team', ...props });
	await settle();
	return view;
}

const row = (title: string) => screen.getByRole('row', { name: new RegExp(title) });

let releases: (() => void)[] = [];

/** The next call of `command` answers `value` only once `release` runs, as a slow engine would. */
function hold(command: Mock, value: unknown) {
	command.mockImplementationOnce(() => new Promise((resolve) => releases.push(() => resolve(value))));
}
const release = () => releases.splice(0).forEach((answer) => answer());

/** Opens Anna in the editor from its focused button and types into the body, as a keyboard user would. */
async function editWithChanges() {
	await fireEvent.click(row('Anna'));
	await settle();
	const edit = screen.getByRole('button', { name: 'Bearbeiten' });
	edit.focus();
	await fireEvent.click(edit);
	await settle();
	const body = within(screen.getByRole('dialog')).getByRole('textbox', { name: 'Inhalt (Markdown)' });
	body.focus();
	await fireEvent.input(body, { target: { value: 'Noch nicht gespeichert.' } });
	return { body };
}

describe('BrainBrowser', () => {
	it('remembers a chosen place and lists its pages', async () => {
		await mount();
		expect(mocked.brainListPages).toHaveBeenCalledWith('team', '');
		await fireEvent.click(screen.getByRole('button', { name: 'Privat' }));
		await settle();
		expect(mocked.brainListPages).toHaveBeenLastCalledWith('privat', '');
		expect(localStorage.getItem('parloom-active-brain-profile')).toBe('privat');
		expect(brainBrowserState.activeProfile).toBe('privat');
	});

	// Team's "Projekt Atlas" left clickable while Privat's list loads would be deleted in Privat.
	it('shows nothing of the place left while the chosen one loads, and acts on a row in its own base', async () => {
		let privatList!: (pages: unknown) => void;
		mocked.brainListPages.mockImplementation(async (base) =>
			base === 'privat'
				? new Promise((resolve) => (privatList = resolve))
				: [page('projekt-atlas', 'Projekt Atlas')]
		);
		await mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Privat' }));
		await settle();
		expect(screen.queryByRole('row', { name: /Projekt Atlas/ })).toBeNull();
		expect(screen.getByText('Lädt …')).toBeTruthy();
		privatList([page('projekt-atlas', 'Projekt Atlas'), page('einkauf', 'Einkauf')]);
		await settle();
		await fireEvent.click(row('Einkauf'));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Privat' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Team' }));
		await settle();
		await fireEvent.click(row('Projekt Atlas'));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Löschen' }));
		await fireEvent.click(screen.getAllByRole('button', { name: 'Löschen' }).at(-1)!);
		await settle();
		expect(mocked.brainGetPage.mock.calls.map(([base, slug]) => `${base}/${slug}`)).toEqual([
			'privat/einkauf',
			'team/projekt-atlas'
		]);
		expect(mocked.brainDeletePage.mock.calls).toEqual([['team', 'projekt-atlas']]);
		// A single base's list shows no base badge beside each title.
		expect(document.querySelector('.rows .origin')).toBeNull();
	});

	it('drops a page text that arrives after another page was chosen', async () => {
		let late!: (text: string) => void;
		mocked.brainGetPage.mockImplementationOnce(() => new Promise((resolve) => (late = resolve)));
		await mount();
		await fireEvent.click(row('Anna'));
		await fireEvent.click(row('Bert'));
		await settle();
		late(JSON.stringify({ title: 'Anna', content: 'ALT' }));
		await settle();
		expect(screen.queryByText('ALT')).toBeNull();
		expect(screen.getByText('Text bert')).toBeTruthy();
	});

	it('sends actions of an all-brains row to its own knowledge base', async () => {
		brainBrowserState.activeProfile = '__all__';
		mocked.brainListPagesAll.mockResolvedValue([
			{ profile: 'privat', name: 'Privat', ok: true, answer: JSON.stringify([page('kasse', 'Kasse')]), error: '' }
		]);
		await mount();
		expect(screen.queryByRole('button', { name: 'Dubletten' })).toBeNull();
		expect(screen.getByText(/Nur je Brain verfügbar/)).toBeTruthy();
		await fireEvent.click(row('Kasse'));
		await settle();
		expect(mocked.brainGetPage).toHaveBeenCalledWith('privat', 'kasse');
		await fireEvent.click(screen.getByRole('button', { name: 'Löschen' }));
		// The confirmation takes the focus from the button that went, so Enter confirms.
		expect(document.activeElement).toBe(screen.getAllByRole('button', { name: 'Löschen' }).at(-1));
		await fireEvent.click(screen.getAllByRole('button', { name: 'Löschen' }).at(-1)!);
		await settle();
		expect(mocked.brainDeletePage).toHaveBeenCalledWith('privat', 'kasse');
		expect(screen.queryByRole('row', { name: /Kasse/ })).toBeNull();
	});

	// A failed delete or merge, then "Abbrechen": the pane back at rest shows no old error.
	it.each([
		{
			action: 'delete',
			fail: () => mocked.brainDeletePage.mockRejectedValueOnce('Löschen fehlgeschlagen'),
			open: () => fireEvent.click(screen.getByRole('button', { name: 'Löschen' })),
			run: () => fireEvent.click(screen.getAllByRole('button', { name: 'Löschen' }).at(-1)!),
			reopen: () => fireEvent.click(screen.getByRole('button', { name: 'Löschen' }))
		},
		{
			action: 'merge',
			fail: () => mocked.brainMergePages.mockRejectedValueOnce('Zusammenführen fehlgeschlagen'),
			open: () => fireEvent.click(screen.getByRole('button', { name: 'Zusammenführen' })),
			run: () => fireEvent.click(screen.getByRole('button', { name: /bert/ })),
			reopen: () => fireEvent.click(screen.getByRole('button', { name: 'Zusammenführen' }))
		},
		{
			action: 'version revert',
			fail: () => {
				mocked.brainVersions.mockResolvedValueOnce([{ id: 3, snapshot_at: '2024-01-01', compiled_truth: 'Alt' }]);
				mocked.brainRevertVersion.mockRejectedValueOnce('Wiederherstellen fehlgeschlagen');
			},
			open: async () => {
				await fireEvent.click(screen.getByRole('button', { name: 'Versionen' }));
				await settle();
				await fireEvent.click(screen.getByRole('button', { name: 'Wiederherstellen' }));
			},
			run: () => fireEvent.click(screen.getByRole('button', { name: 'Wiederherstellen' })),
			reopen: () => fireEvent.click(screen.getByRole('button', { name: 'Wiederherstellen' }))
		}
	])('a cancelled $action leaves no old error behind', async ({ fail, open, run, reopen }) => {
		await mount();
		await fireEvent.click(row('Anna'));
		await settle();
		fail();
		await open();
		await run();
		await settle();
		expect(screen.getByText(/fehlgeschlagen/)).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
		expect(screen.queryByText(/fehlgeschlagen/)).toBeNull();
		await reopen();
		expect(screen.queryByText(/fehlgeschlagen/)).toBeNull();
	});

	it('opens a title by search, and with no hit runs the full-text search of the place', async () => {
		mocked.brainGetPage.mockImplementation(async (_, slug) => {
			if (slug === 'anna') return JSON.stringify({ title: 'Anna', content: 'Siehe [[Projekt Atlas]] und [[Nirgends]].' });
			if (slug === 'atlas') return JSON.stringify({ title: 'Projekt Atlas', content: 'Atlas-Text' });
			throw 'Seite nicht gefunden';
		});
		await mount();
		await fireEvent.click(row('Anna'));
		await settle();
		mocked.brainListPages.mockResolvedValueOnce([{ slug: 'atlas', title: 'Projekt Atlas', chunk_text: 'x' }]);
		await fireEvent.click(screen.getByText('Projekt Atlas'));
		await settle();
		expect(mocked.brainListPages).toHaveBeenLastCalledWith('team', 'Projekt Atlas');
		expect(screen.getByText('Atlas-Text')).toBeTruthy();

		mocked.brainGetPage.mockImplementation(async (_, slug) =>
			slug === 'anna' ? JSON.stringify({ content: 'Siehe [[Nirgends]].' }) : Promise.reject('nicht da')
		);
		await fireEvent.click(screen.getByRole('button', { name: '← Zur Liste' }));
		await fireEvent.click(row('Anna'));
		await settle();
		mocked.brainListPages.mockResolvedValue([]);
		await fireEvent.click(screen.getByText('Nirgends'));
		await settle();
		expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('Nirgends');
		expect(screen.getByText(/Keine Treffer im Inhalt für „Nirgends“/)).toBeTruthy();
		expect(screen.getByText('Keine Notiz ausgewählt')).toBeTruthy();
	});

	const question = () => screen.queryByRole('dialog', { name: 'Deine Änderungen sind noch nicht gespeichert.' });

	it('saves the edited body without the timeline zone and asks before changes would go', async () => {
		let stored = { title: 'Anna', tags: ['kunde'], content: 'Absatz.\n\n<!-- timeline -->\n- 2024-01-01: Mail\n' };
		mocked.brainGetPage.mockImplementation(async () => JSON.stringify(stored));
		mocked.brainListPages.mockResolvedValue([page('anna', 'Anna', { tags: ['kunde'] })]);
		mocked.brainUpdatePage.mockImplementation(async (_, payload) => {
			stored = { ...stored, ...(payload as { tags: string[] }) };
			return { ok: true };
		});
		await mount();
		await fireEvent.click(row('Anna'));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Bearbeiten' }));
		const dialog = screen.getByRole('dialog');
		expect(within(dialog).getByText(/<!-- timeline -->/)).toBeTruthy();
		// The types by the names the preview card gives them.
		const types = within(dialog).getByRole('combobox', { name: 'Typ' }) as HTMLSelectElement;
		expect([...types.options].map((option) => option.textContent?.trim())).toEqual([
			'Notiz', 'Person', 'Firma', 'Quelle', 'E-Mail', 'Termin', 'Deal/Angebot', 'Konzept', 'Projekt'
		]);
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(question()).toBeNull();
		expect(screen.queryByRole('dialog')).toBeNull();

		await fireEvent.click(screen.getByRole('button', { name: 'Bearbeiten' }));
		const tags = within(screen.getByRole('dialog')).getByPlaceholderText('durch Komma getrennt');
		await fireEvent.input(tags, { target: { value: 'kunde, , vip ' } });
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(document.activeElement?.textContent?.trim()).toBe('Speichern');
		await fireEvent.click(within(question()!).getByRole('button', { name: 'Weiter bearbeiten' }));
		await settle();
		expect(question()).toBeNull();
		expect(screen.getByRole('dialog', { name: 'Bearbeiten' })).toBeTruthy();

		await fireEvent.input(within(screen.getByRole('dialog')).getByRole('textbox', { name: 'Inhalt (Markdown)' }), {
			target: { value: 'Neuer Absatz.' }
		});
		await fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Speichern' }));
		await settle();
		expect(mocked.brainUpdatePage).toHaveBeenCalledWith('team', {
			slug: 'anna',
			title: 'Anna',
			type: 'note',
			tags: ['kunde', 'vip'],
			content: 'Neuer Absatz.'
		});
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(mocked.brainGetPage).toHaveBeenCalledTimes(2);
		// The tag list beside the list counts the saved page's tags.
		expect(document.querySelector('.side [data-tag="vip"]')).toBeTruthy();
	});

	// The focus never drops to the page body, where no key does anything: staying gives it back to
	// the field that had it, and once the editor has gone it is on the button that opened it.
	it.each([
		{ answer: 'Weiter bearbeiten', focus: 'the body field' },
		{ answer: 'Escape', focus: 'the body field' },
		{ answer: 'a click beside the question', focus: 'the body field' },
		{ answer: 'Speichern, which fails', focus: 'the body field' },
		{ answer: 'Verwerfen', focus: 'Bearbeiten' },
		{ answer: 'Speichern', focus: 'Bearbeiten' }
	])('gives the focus back after the unsaved-changes question is answered with $answer', async ({ answer, focus }) => {
		if (answer.includes('fails')) mocked.brainUpdatePage.mockRejectedValueOnce('Schreibfehler');
		await mount();
		const { body } = await editWithChanges();
		await fireEvent.keyDown(body, { key: 'Escape' });
		await settle();
		const asked = question()!;
		if (answer === 'Escape') await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
		else if (answer.startsWith('a click')) await fireEvent.click(asked.parentElement!);
		else await fireEvent.click(within(asked).getByRole('button', { name: answer.split(',')[0] }));
		await settle();
		expect(question()).toBeNull();
		const expected =
			focus === 'Bearbeiten'
				? screen.getByRole('button', { name: 'Bearbeiten' })
				: within(screen.getByRole('dialog', { name: 'Bearbeiten' })).getByRole('textbox', { name: 'Inhalt (Markdown)' });
		expect(document.activeElement).toBe(expected);
	});

	it.each([
		['stays in the editor and opens nothing', 'Weiter bearbeiten', 0],
		['discards and opens the note', 'Verwerfen', 1],
		['saves, then opens the note', 'Speichern', 1]
	])('asks when a note is requested while the editor holds changes: %s', async (_, answer, opened) => {
		const view = await mount();
		await editWithChanges();
		// The web engine takes the focus from a control that is disabled, as the page's buttons are
		// while the requested note loads; jsdom leaves it there.
		const blurDisabled = new MutationObserver(() => {
			if ((document.activeElement as HTMLButtonElement | null)?.disabled) (document.activeElement as HTMLElement).blur();
		});
		blurDisabled.observe(document.body, { attributes: true, attributeFilter: ['disabled'], subtree: true });
		onTestFinished(() => blurDisabled.disconnect());
		// The requested note's text comes after the page pane showed it loading.
		let bert!: () => void;
		const bertRead = new Promise<void>((resolve) => (bert = resolve));
		mocked.brainGetPage.mockImplementation(async (_, slug) => {
			if (slug === 'bert') await bertRead;
			return JSON.stringify({ title: slug, content: `Text ${slug}` });
		});
		await view.rerender({ openRef: { base: 'team', slug: 'bert' } });
		await settle();
		expect(mocked.brainGetPage.mock.calls.filter(([, slug]) => slug === 'bert')).toHaveLength(0);
		await fireEvent.click(within(question()!).getByRole('button', { name: answer }));
		await settle();
		bert();
		await settle();
		expect(mocked.brainGetPage.mock.calls.filter(([, slug]) => slug === 'bert')).toHaveLength(opened);
		expect(mocked.brainUpdatePage).toHaveBeenCalledTimes(answer === 'Speichern' ? 1 : 0);
		expect(screen.queryByRole('dialog', { name: 'Bearbeiten' }) === null).toBe(opened === 1);
		// The page whose button opened the editor is gone: the opened note has the focus, not the body.
		if (opened) expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'bert' }));
	});

	it('closes the preview with Escape and opens a note requested from elsewhere in its place', async () => {
		const view = await mount();
		await fireEvent.click(row('Anna'));
		await settle();
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(screen.getByText('Keine Notiz ausgewählt')).toBeTruthy();

		await view.rerender({ openRef: { base: 'privat', slug: 'bert' } });
		await settle();
		expect(mocked.brainListPages).toHaveBeenLastCalledWith('privat', '');
		expect(mocked.brainGetPage).toHaveBeenLastCalledWith('privat', 'bert');
	});

	// The backend's refusal would read "Brain-Profil nicht gefunden: privat" in every language.
	it.each([
		['by the name it had', 'privat', 'Le brain « Privat » de cette note a été supprimé.'],
		['without a name when the window never knew the base', 'weg', 'Le brain de cette note a été supprimé.']
	])('refuses a note of a base no longer configured in the page’s language, %s', async (_, base, refusal) => {
		await loadLanguage('fr');
		locale.set('fr');
		const view = await mount();
		await view.rerender({ gbrainProfiles: [profiles[0]] });
		await settle();
		await view.rerender({ openRef: { base, slug: 'bert' } });
		await settle();
		expect(screen.getByText(refusal)).toBeTruthy();
		expect(document.body.textContent).not.toContain('nicht gefunden');
		expect(mocked.brainGetPage).not.toHaveBeenCalled();
	});

	it('opens nothing of a note requested from elsewhere once the user chose another place while it loaded', async () => {
		const view = await mount();
		let listed: (rows: unknown) => void = () => {};
		mocked.brainListPages.mockImplementationOnce(() => new Promise((resolve) => (listed = resolve)));
		await view.rerender({ openRef: { base: 'privat', slug: 'bert' } });
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Team' }));
		await settle();
		listed([]);
		await settle();
		expect(mocked.brainGetPage).not.toHaveBeenCalledWith(expect.anything(), 'bert');
	});

	it('changes tags on the page and takes a removed link from the relations', async () => {
		mocked.brainRelations.mockResolvedValue({ links: [{ slug: 'bert', title: 'Bert' }], backlinks: [] });
		mocked.brainGetPage.mockResolvedValue(JSON.stringify({ title: 'Anna', tags: ['kunde'], content: 'x' }));
		await mount();
		await fireEvent.click(row('Anna'));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: '+ Tag' }));
		const input = screen.getByRole('textbox', { name: 'Tag' });
		await fireEvent.input(input, { target: { value: ' vip ' } });
		await fireEvent.keyDown(input, { key: 'Enter' });
		await settle();
		expect(mocked.brainAddTag).toHaveBeenCalledWith('team', 'anna', 'vip');
		expect(screen.getByText('#vip')).toBeTruthy();

		await fireEvent.click(screen.getAllByRole('button', { name: 'Verknüpfung lösen' })[0]);
		await settle();
		expect(mocked.brainRemoveLink).toHaveBeenCalledWith('team', 'anna', 'bert');
		expect(mocked.brainRelations).toHaveBeenCalledTimes(2);
	});

	it('shows the 8 most used tags until asked for more, and filters by one', async () => {
		const tags = Array.from({ length: 10 }, (_, i) => `t${i}`);
		mocked.brainListPages.mockResolvedValue(
			tags.map((tag, i) => page(`p${i}`, `Seite ${i}`, { tags: tags.slice(0, 10 - i) }))
		);
		const view = await mount();
		const shown = () => [...view.container.querySelectorAll('button.tag .label')].map((l) => l.textContent);
		expect(shown()).toEqual(tags.slice(0, 8).map((tag) => `#${tag}`));
		await fireEvent.click(screen.getByRole('button', { name: 'Mehr anzeigen (2)' }));
		expect(shown()).toHaveLength(10);
		await fireEvent.click(screen.getByRole('button', { name: 'Weniger anzeigen' }));
		await fireEvent.click(screen.getByRole('button', { name: '#t7 3' }));
		expect(screen.getByText('3 von 10')).toBeTruthy();
		expect(brainBrowserState.activeTag).toBe('t7');
	});

	it('moves through the list with the arrow keys and jumps by typed letters, forgotten after 700 ms', async () => {
		vi.useFakeTimers();
		try {
			mocked.brainListPages.mockResolvedValue([
				page('a', 'Anna', { updated_at: '3' }),
				page('b', 'Bert', { updated_at: '2' }),
				page('c', 'Berta', { updated_at: '1' })
			]);
			await mount();
			const focused = () => (document.activeElement as HTMLElement | null)?.dataset.key;
			row('Anna').focus();
			await fireEvent.keyDown(row('Anna'), { key: 'ArrowDown' });
			await settle();
			expect(focused()).toBe('team/b');
			expect(mocked.brainGetPage).toHaveBeenLastCalledWith('team', 'b');

			for (const key of 'berta') await fireEvent.keyDown(document.activeElement!, { key });
			await settle();
			expect(focused()).toBe('team/c');
			vi.advanceTimersByTime(700);
			await fireEvent.keyDown(document.activeElement!, { key: 'a' });
			await settle();
			expect(focused()).toBe('team/a');
		} finally {
			vi.useRealTimers();
		}
	});

	it.each([
		{ when: 'once its preview is shown', late: false },
		{ when: 'while its dry run still runs', late: true }
	])('drops the title clean-up of a place left $when', async ({ late }) => {
		let answer!: (preview: unknown) => void;
		mocked.backfillTitles.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
		const preview = { candidates: 3, samples: [{ slug: 'anna', old: 'anna', new: 'Anna Berg' }] };
		await mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Titel aufräumen' }));
		if (!late) {
			answer(preview);
			await settle();
			expect(screen.getByText('anna → Anna Berg')).toBeTruthy();
		}
		await fireEvent.click(screen.getByRole('button', { name: 'Privat' }));
		if (late) answer(preview);
		await settle();
		expect(screen.queryByText(/Seiten mit schwachem Titel/)).toBeNull();
		expect(screen.queryByRole('button', { name: 'Titel übernehmen' })).toBeNull();

		// The new place gets a clean-up of its own, and applying it renames there.
		mocked.backfillTitles.mockResolvedValueOnce({ candidates: 1, samples: [] }).mockResolvedValueOnce({ updated: 1 });
		await fireEvent.click(screen.getByRole('button', { name: 'Titel aufräumen' }));
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Titel übernehmen' }));
		await settle();
		expect(mocked.backfillTitles.mock.calls).toEqual([
			['team', true],
			['privat', true],
			['privat', false]
		]);
		expect(screen.getByText('1 Titel aktualisiert.')).toBeTruthy();
	});

	it.each([
		{ field: 'the filter box', open: async () => {}, input: () => screen.getByRole('searchbox'), closes: true },
		{
			field: 'the merge field',
			open: () => fireEvent.click(screen.getByRole('button', { name: 'Zusammenführen' })),
			input: () => screen.getByPlaceholderText('Zielnotiz suchen …'),
			closes: true
		},
		{
			field: 'the filter box while an input method composes',
			open: async () => {},
			input: () => screen.getByRole('searchbox'),
			composing: true,
			closes: false
		},
		{
			field: 'the tag input, which closes itself',
			open: () => fireEvent.click(screen.getByRole('button', { name: '+ Tag' })),
			input: () => screen.getByRole('textbox', { name: 'Tag' }),
			closes: false
		}
	])('Escape in $field', async ({ open, input, composing = false, closes }) => {
		await mount();
		await fireEvent.click(row('Anna'));
		await settle();
		await open();
		const field = input();
		field.focus();
		await fireEvent.keyDown(field, { key: 'Escape', isComposing: composing });
		expect(screen.queryByText('Keine Notiz ausgewählt') !== null).toBe(closes);
	});

	it('marks only the trash item being restored', async () => {
		mocked.brainTrash.mockResolvedValue([
			{ slug: 'alt', title: 'Alt', deleted_at: '2024-03-01T10:00:00Z' },
			{ slug: 'neu', title: 'Neu', deleted_at: '2024-03-02T10:00:00Z' }
		]);
		let restored!: (answer: unknown) => void;
		mocked.brainRestorePage.mockReturnValue(new Promise((resolve) => (restored = resolve)));
		await mount();
		await fireEvent.click(screen.getByRole('button', { name: 'Papierkorb' }));
		await settle();
		const item = (title: string) => within(screen.getByText(title).closest('li') as HTMLElement).getByRole('button');
		await fireEvent.click(item('Alt'));
		expect(mocked.brainRestorePage).toHaveBeenCalledWith('team', 'alt');
		expect([item('Alt').textContent?.trim(), item('Neu').textContent?.trim()]).toEqual([
			'Stelle wieder her …',
			'Wiederherstellen'
		]);
		expect((item('Neu') as HTMLButtonElement).disabled).toBe(true);
		restored({ ok: true });
		await settle();
		expect(screen.queryByText('Alt')).toBeNull();
		expect((item('Neu') as HTMLButtonElement).disabled).toBe(false);
	});

	// Answers of one place that come in out of order: the list a later request asked for stays.
	it.each([
		{
			name: 'a slow refresh answering after the reload of a restore from the trash',
			later: async () => {
				mocked.brainTrash.mockResolvedValue([{ slug: 'alt', title: 'Alt' }]);
				mocked.brainRestorePage.mockResolvedValue({ ok: true });
				await fireEvent.click(screen.getByRole('button', { name: 'Papierkorb' }));
				await settle();
				await fireEvent.click(within(screen.getByText('Alt').closest('li') as HTMLElement).getByRole('button'));
				await settle();
				await fireEvent.keyDown(window, { key: 'Escape' });
			}
		},
		{
			name: 'a slow search answering after a refresh',
			search: true,
			later: async () => {
				await fireEvent.click(screen.getByRole('button', { name: 'Aktualisieren' }));
				await settle();
			}
		}
	])('keeps the newer rows when $name', async ({ search, later }) => {
		await mount();
		let stale!: (pages: unknown) => void;
		mocked.brainListPages.mockImplementationOnce(() => new Promise((resolve) => (stale = resolve)));
		mocked.brainListPages.mockResolvedValue([page('anna', 'Anna'), page('bert', 'Bert'), page('alt', 'Alt')]);
		if (search) {
			const filter = screen.getByRole('searchbox', { name: 'Notizen nach Titel filtern' });
			await fireEvent.input(filter, { target: { value: 'Ann' } });
			await fireEvent.keyDown(filter, { key: 'Enter' });
			await fireEvent.input(filter, { target: { value: '' } });
		} else {
			await fireEvent.click(screen.getByRole('button', { name: 'Aktualisieren' }));
		}
		await settle();
		await later();
		expect(row('Alt')).toBeTruthy();
		stale([page('anna', 'Anna'), page('bert', 'Bert')]);
		await settle();
		expect(row('Alt')).toBeTruthy();
		expect(screen.queryByRole('option')).toBeNull();
		expect((screen.getByRole('button', { name: 'Aktualisieren' }) as HTMLButtonElement).disabled).toBe(false);
	});

	// The engine read the list before the user changed it, and answers after: the change stays.
	describe('a change made while the list loads', () => {
		const asRead = [page('anna', 'Anna', { tags: ['kunde'] }), page('bert', 'Bert'), page('carl', 'Carl')];
		const click = async (name: string | RegExp) => {
			await fireEvent.click(screen.getAllByRole('button', { name }).at(-1)!);
			await settle();
		};
		const deleteAnna = async () => {
			await click('Löschen');
			await click('Löschen');
		};
		const twoLeftWithoutAnna = () => {
			expect(screen.queryByRole('row', { name: /Anna/ })).toBeNull();
			expect(screen.getByText('2 Einträge')).toBeTruthy();
		};
		const sidebarTags = () => [...document.querySelectorAll('button.tag')].map((tag) => tag.textContent?.replace(/\s+/g, ' ').trim());
		const loads = {
			'a refresh': () => click('Aktualisieren'),
			'a search': async () => {
				await fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'a' } });
				await fireEvent.keyDown(screen.getByRole('searchbox'), { key: 'Enter' });
				await settle();
			}
		};

		beforeEach(() => {
			mocked.brainListPages.mockResolvedValue(asRead);
			mocked.brainGetPage.mockImplementation(async (_, slug) =>
				JSON.stringify({ title: slug === 'anna' ? 'Anna' : slug, tags: slug === 'anna' ? ['kunde'] : [], content: 'x' })
			);
		});

		it.each([
			{
				change: 'a delete',
				load: 'a refresh',
				make: deleteAnna,
				then: twoLeftWithoutAnna
			},
			{
				change: 'a merge',
				load: 'a refresh',
				make: async () => {
					await click('Zusammenführen');
					await click(/Bert/);
				},
				then: () => {
					expect(mocked.brainMergePages).toHaveBeenCalledWith('team', 'anna', 'bert');
					twoLeftWithoutAnna();
				}
			},
			{
				change: 'a tag added',
				load: 'a refresh',
				make: async () => {
					await click('+ Tag');
					await fireEvent.input(screen.getByRole('textbox', { name: 'Tag' }), { target: { value: 'vip' } });
					await fireEvent.keyDown(screen.getByRole('textbox', { name: 'Tag' }), { key: 'Enter' });
					await settle();
				},
				then: () => expect(sidebarTags()).toEqual(['#kunde 1', '#vip 1'])
			},
			{
				change: 'a tag removed',
				load: 'a refresh',
				make: () => click('Tag entfernen'),
				then: () => expect(sidebarTags()).toEqual([])
			},
			{
				change: 'a title saved',
				load: 'a refresh',
				make: async () => {
					await click('Bearbeiten');
					await fireEvent.input(within(screen.getByRole('dialog')).getByRole('textbox', { name: 'Titel' }), {
						target: { value: 'Anna Berg' }
					});
					// Read again after the save, the page has its new title.
					mocked.brainGetPage.mockResolvedValue(JSON.stringify({ title: 'Anna Berg', tags: ['kunde'], content: 'x' }));
					await click('Speichern');
				},
				then: () => {
					expect(row('Anna Berg')).toBeTruthy();
					expect(screen.getByText('3 Einträge')).toBeTruthy();
				}
			},
			{
				change: 'a delete',
				load: 'a search',
				make: deleteAnna,
				then: () => {
					expect(screen.getByText('2 Treffer im Inhalt')).toBeTruthy();
					expect(screen.queryByRole('option', { name: /Anna/ })).toBeNull();
				}
			}
		] as { change: string; load: keyof typeof loads; make: () => Promise<void>; then: () => void }[])(
			'$change during $load is not undone by its late answer',
			async ({ load, make, then }) => {
				await mount();
				await fireEvent.click(row('Anna'));
				await settle();
				hold(mocked.brainListPages, asRead);
				await loads[load]();
				await make();
				release();
				await settle();
				then();
			}
		);

		it('a restore finishing while the trash opened again loads is not undone by its list', async () => {
			const trash = [{ slug: 'alt', title: 'Alt' }, { slug: 'neu', title: 'Neu' }];
			mocked.brainTrash.mockResolvedValue(trash);
			await mount();
			await click('Papierkorb');
			hold(mocked.brainRestorePage, { ok: true });
			await fireEvent.click(within(screen.getByText('Alt').closest('li') as HTMLElement).getByRole('button'));
			await fireEvent.keyDown(window, { key: 'Escape' });
			hold(mocked.brainTrash, trash);
			await click('Papierkorb');
			release();
			await settle();
			expect(screen.queryByText('Alt')).toBeNull();
			expect(screen.getByText('Neu')).toBeTruthy();
		});
	});

	// Team and Privat both hold a page "anna": only its knowledge base tells the two apart.
	describe('across a change of place', () => {
		const titles: Record<string, Record<string, string>> = {
			team: { anna: 'Anna Team', 'anna-2': 'Anna Team Kopie' },
			privat: { anna: 'Anna Privat', kasse: 'Kasse' }
		};
		const button = (name: string | RegExp) => screen.getByRole('button', { name });
		const click = async (name: string | RegExp) => {
			await fireEvent.click(button(name));
			await settle();
		};
		const openTeamAnna = () => fireEvent.click(row('Anna Team(?! Kopie)')).then(() => settle());
		// Team's "anna" is deleted or merged away, its answer held back.
		const deleteAnna = async () => {
			await click('Löschen');
			hold(mocked.brainDeletePage, 'Gelöscht');
			await fireEvent.click(screen.getAllByRole('button', { name: 'Löschen' }).at(-1)!);
		};
		const mergeAnna = async () => {
			await click('Zusammenführen');
			hold(mocked.brainMergePages, { ok: true });
			await click(/Anna Team Kopie/);
		};

		const leaves = {
			'a note of Privat opened from elsewhere': (view: Awaited<ReturnType<typeof mount>>) =>
				view.rerender({ openRef: { base: 'privat', slug: 'anna' } }),
			'an arrow key in the places list': () => fireEvent.keyDown(button('Team'), { key: 'ArrowDown' }),
			'settings that remove Team': (view: Awaited<ReturnType<typeof mount>>) =>
				view.rerender({ gbrainProfiles: [profiles[1]], defaultGbrain: 'privat' })
		};

		beforeEach(() => {
			mocked.brainListPages.mockImplementation(async (base) =>
				Object.entries(titles[base]).map(([slug, title]) => page(slug, title))
			);
			mocked.brainGetPage.mockImplementation(async (base, slug) =>
				JSON.stringify({ title: titles[base][slug], content: `Text ${base} ${slug}` })
			);
			mocked.brainRelations.mockResolvedValue({ links: [], backlinks: [] });
			mocked.brainFacts.mockResolvedValue([{ id: 7, fact: 'Gemeinsamer Fakt' }]);
			mocked.brainTrajectory.mockResolvedValue([]);
			mocked.brainVersions.mockResolvedValue([]);
			mocked.brainTrash.mockResolvedValue([{ slug: 'weg', title: 'Privat-Müll' }]);
			mocked.brainMergePages.mockResolvedValue({ ok: true });
		});

		// Each case starts something in Team, leaves for Privat, then lets Team's answer in.
		it.each([
			{
				answer: 'a list',
				leave: 'a note of Privat opened from elsewhere',
				beforeMount: () => hold(mocked.brainListPages, [page('team-plan', 'Teamplan')]),
				start: async () => {}
			},
			{
				answer: 'search results',
				leave: 'an arrow key in the places list',
				start: async () => {
					hold(mocked.brainListPages, [page('team-plan', 'Teamplan', { chunk_text: 'Anna plant' })]);
					await fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'a' } });
					await fireEvent.keyDown(screen.getByRole('searchbox'), { key: 'Enter' });
				},
				then: () => expect(screen.queryByText(/Treffer im Inhalt|Teamplan/)).toBeNull()
			},
			{
				answer: 'the page text, relations, facts and trajectory, and the editor saving them',
				leave: 'a note of Privat opened from elsewhere',
				start: async () => {
					hold(mocked.brainGetPage, JSON.stringify({ title: 'Anna Team', content: 'Text team anna' }));
					hold(mocked.brainRelations, { links: [{ slug: 'team-link', title: 'Team-Link' }], backlinks: [] });
					hold(mocked.brainFacts, [{ id: 1, fact: 'Team-Fakt' }]);
					hold(mocked.brainTrajectory, [{ valid_from: '2024-01-01', metric: 'Team-Umsatz', value: 3 }]);
					await openTeamAnna();
				},
				then: async () => {
					expect(screen.getByText('Text privat anna')).toBeTruthy();
					expect(screen.queryByText(/Text team|Team-Link|Team-Fakt|Team-Umsatz/)).toBeNull();
					await click('Bearbeiten');
					await click('Speichern');
					expect(mocked.brainUpdatePage.mock.calls).toEqual([
						['privat', { slug: 'anna', title: 'Anna Privat', type: 'note', tags: [], content: 'Text privat anna' }]
					]);
				}
			},
			{
				answer: 'versions',
				leave: 'a note of Privat opened from elsewhere',
				start: async () => {
					await openTeamAnna();
					hold(mocked.brainVersions, [{ id: 1, snapshot_at: '2024-01-01', compiled_truth: 'Team-Stand' }]);
					await click('Versionen');
				},
				again: () => click('Versionen'),
				then: () => {
					expect(screen.getByText(/Noch keine früheren Versionen/)).toBeTruthy();
					expect(screen.queryByText(/Team-Stand/)).toBeNull();
				}
			},
			{
				answer: 'a tag added',
				leave: 'a note of Privat opened from elsewhere',
				start: async () => {
					await openTeamAnna();
					await click('+ Tag');
					hold(mocked.brainAddTag, { ok: true });
					await fireEvent.input(screen.getByRole('textbox', { name: 'Tag' }), { target: { value: 'vip' } });
					await fireEvent.keyDown(screen.getByRole('textbox', { name: 'Tag' }), { key: 'Enter' });
				},
				then: () => {
					expect(screen.getByText('Text privat anna')).toBeTruthy();
					expect(screen.queryByText('#vip')).toBeNull();
				}
			},
			{
				answer: 'a fact forgotten',
				leave: 'an arrow key in the places list',
				start: async () => {
					await openTeamAnna();
					hold(mocked.brainForgetFact, { ok: true });
					await click('Vergessen');
				},
				again: () => fireEvent.click(row('Anna Privat')).then(() => settle()),
				then: () => expect(screen.getByText('Gemeinsamer Fakt')).toBeTruthy()
			},
			{
				answer: 'a delete',
				leave: 'an arrow key in the places list',
				start: async () => {
					await openTeamAnna();
					await deleteAnna();
				}
			},
			{
				answer: 'a merge into another page',
				leave: 'a note of Privat opened from elsewhere',
				start: async () => {
					await openTeamAnna();
					await mergeAnna();
				},
				then: () => expect(screen.getByText('Text privat anna')).toBeTruthy()
			},
			{
				answer: 'the trash',
				leave: 'settings that remove Team',
				start: async () => {
					mocked.brainTrash.mockResolvedValueOnce([{ slug: 'anna-alt', title: 'Team-Müll' }]);
					await click('Papierkorb');
					expect(screen.getByText('Team-Müll')).toBeTruthy();
				},
				then: () => expect(screen.queryByRole('dialog')).toBeNull()
			},
			{
				answer: 'a trash list still loading',
				leave: 'an arrow key in the places list',
				start: async () => {
					hold(mocked.brainTrash, [{ slug: 'anna-alt', title: 'Team-Müll' }]);
					await click('Papierkorb');
				},
				again: () => click('Papierkorb'),
				then: async () => {
					expect(screen.getByText('Privat-Müll')).toBeTruthy();
					expect(screen.queryByText('Team-Müll')).toBeNull();
				}
			},
			{
				answer: 'the duplicate review',
				leave: 'a note of Privat opened from elsewhere',
				start: async () => {
					await click('Dubletten');
					expect(screen.getByRole('dialog', { name: 'Dubletten-Review' })).toBeTruthy();
				},
				then: () => {
					expect(screen.queryByRole('dialog')).toBeNull();
					expect(screen.getByText('Text privat anna')).toBeTruthy();
				}
			},
			{
				answer: 'a duplicate merge',
				leave: 'an arrow key in the places list',
				start: async () => {
					await click('Dubletten');
					hold(mocked.brainMergePages, { ok: true });
					// Keeps "anna-2": Team's "anna" is merged away.
					await fireEvent.click(screen.getAllByRole('button', { name: 'Diese behalten' })[1]);
				},
				then: () => {
					expect(mocked.brainMergePages.mock.calls).toEqual([['team', 'anna', 'anna-2']]);
					expect(screen.queryByRole('dialog')).toBeNull();
				}
			},
			{
				answer: 'the experts',
				leave: 'settings that remove Team',
				start: async () => {
					mocked.brainExperts.mockResolvedValueOnce([{ slug: 'anna', title: 'Anna Team', score: 0.9 }]);
					await click('Experten');
					await fireEvent.input(screen.getByPlaceholderText('Thema …'), { target: { value: 'Anna' } });
					await click('Suchen');
					expect(screen.getByText('90 % Relevanz')).toBeTruthy();
				},
				then: () => expect(screen.queryByRole('dialog')).toBeNull()
			}
		] as {
			answer: string;
			leave: keyof typeof leaves;
			beforeMount?: () => void;
			start: () => Promise<void>;
			again?: () => Promise<unknown>;
			then?: () => unknown;
		}[])('$answer of Team stays out of Privat after $leave', async ({ leave, beforeMount, start, again, then }) => {
			beforeMount?.();
			const view = await mount();
			await start();
			await leaves[leave](view);
			await settle();
			await again?.();
			release();
			await settle();
			// The list is Privat's, its "anna" included, and nothing of Team shows.
			expect(row('Anna Privat')).toBeTruthy();
			expect(screen.queryAllByRole('row', { name: /Anna Team|Teamplan/ })).toEqual([]);
			await then?.();
		});

		const allBrains = () => {
			brainBrowserState.activeProfile = '__all__';
			mocked.brainListPagesAll.mockResolvedValue(
				profiles.map(({ id, name }) => ({
					profile: id,
					name,
					ok: true,
					answer: JSON.stringify(Object.entries(titles[id]).map(([slug, title]) => page(slug, title))),
					error: ''
				}))
			);
		};
		it.each([
			{ action: 'a delete', other: 'another page of the same place', start: deleteAnna, open: 'Anna Team Kopie' },
			{ action: 'a merge', other: 'another page of the same place', start: mergeAnna, open: 'Anna Team Kopie' },
			{
				action: 'a delete',
				other: 'the same slug of another base under all brains',
				beforeMount: allBrains,
				start: deleteAnna,
				open: 'Anna Privat'
			}
		])('$action finishing after $other was opened takes the page from the list', async ({ beforeMount, start, open }) => {
			beforeMount?.();
			await mount();
			await openTeamAnna();
			await start();
			await fireEvent.click(row(open));
			await settle();
			release();
			await settle();
			expect(screen.queryAllByRole('row', { name: /Anna Team(?! Kopie)/ })).toEqual([]);
			expect(row(open)).toBeTruthy();
			expect(screen.getByRole('heading', { name: open })).toBeTruthy();
		});

		it('lets the page opened meanwhile merge while a merge of another page finishes', async () => {
			mocked.brainListPages.mockImplementation(async (base) =>
				Object.entries({ ...titles[base], bert: 'Bert' }).map(([slug, title]) => page(slug, title))
			);
			await mount();
			await openTeamAnna();
			await mergeAnna();
			await fireEvent.click(row('Bert'));
			await settle();
			release();
			await settle();
			await click('Zusammenführen');
			expect((button(/Anna Team Kopie/) as HTMLButtonElement).disabled).toBe(false);
		});
	});
});
