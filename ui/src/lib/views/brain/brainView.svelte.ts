// The brain browser's page state and actions: the list of the place, search mode, the selected
// page with its readings, and one busy flag per action. Every answer carries what it was asked
// for (a visit of a place and, for a page, its knowledge base and slug) and is dropped once the
// view no longer shows that; within one place only the newest list load and the newest search
// count, and a load drops a search asked before it. What the user changes in the rows while a
// load or a search is under way (a delete, a merge, a title or a tag) is applied again on top of
// its answer, which was read before the change.

import * as commands from '$lib/commands';
import { LeaveQuestion, leaveWith } from '$lib/leave.svelte';
import { Newest, type Change } from '$lib/newest';
import { defaultBaseOf, isConfigured, knownBaseName, rememberBaseNames, type OpenRequest } from '$lib/openRequest';
import { normalizeFederatedPages, normalizePages, type PageRow } from '$lib/think';
import type { FederatedAnswer, GbrainProfile } from '$lib/types';
import { brainBrowserState, rememberPlace } from './brainBrowserState';
import {
	ALL,
	choosePlace,
	editorForm,
	formChanged,
	originFor,
	pageProfile,
	readDossier,
	readFacts,
	readPageText,
	readRelations,
	readTrajectory,
	updatePayload,
	type Dossier,
	type EditorForm,
	type Fact,
	type PageDetail,
	type Relations,
	type TrajectoryPoint
} from './browser';
import { splitTimeline } from './browser';
import type { Category } from './typeBucket';

const errorText = (reason: unknown) => (typeof reason === 'string' ? reason : String(reason));
const noRelations = (): Relations => ({ backlinks: [], links: [] });

/**
 * What a request was asked for: one visit of a place and, for an answer about a page, that page
 * (its knowledge base and slug). The same slug names different pages in different bases.
 */
interface Asked {
	visit: number;
	base: string;
	slug: string | null;
}
type AskedPage = Asked & { slug: string };

/** A request's outcome, or null when the view no longer shows what it was asked for. */
type Answer<T> = Outcome<T> | null;
type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

async function outcomeOf<T>(call: () => Promise<T>): Promise<Outcome<T>> {
	try {
		return { ok: true, value: await call() };
	} catch (reason) {
		return { ok: false, error: errorText(reason) };
	}
}

type Backfill = { busy: boolean; preview: unknown; message: string; error: string };
const noBackfill = (): Backfill => ({ busy: false, preview: null, message: '', error: '' });

export interface Versions {
	loading: boolean;
	items: { id: number; snapshot_at?: unknown; compiled_truth?: unknown }[];
	error: string;
	confirming: number | null;
	restoring: boolean;
}

export interface Editor {
	/** The page whose text the form was filled from; the save goes there and nowhere else. */
	page: AskedPage;
	form: EditorForm;
	snapshot: EditorForm;
	zone: string;
	saving: boolean;
	error: string;
}

export class BrainView {
	profiles = $state<GbrainProfile[]>([]);
	defaultGbrain = $state('');
	place = $state('');

	// The list
	// Replaced whole, never changed in place: no deep proxies over thousands of rows.
	rows = $state.raw<PageRow[]>([]);
	loading = $state(false);
	listError = $state('');
	facet = $state<Category | 'all'>(brainBrowserState.activeFacet);
	tag = $state<string | null>(brainBrowserState.activeTag);
	filter = $state('');
	searchMode = $state(false);
	searchQuery = $state('');
	searchResults = $state.raw<PageRow[]>([]);
	searching = $state(false);

	// The selected page
	selected = $state<PageRow | null>(null);
	detail = $state<PageDetail | null>(null);
	pageLoading = $state(false);
	pageError = $state('');
	/**
	 * A note asked for from elsewhere in a knowledge base that is no longer configured: that base's
	 * name as last known ('' when none was), or null.
	 */
	removedBase = $state<string | null>(null);
	relations = $state<Relations>(noRelations());
	facts = $state<Fact[]>([]);
	trajectory = $state<TrajectoryPoint[]>([]);

	// Page-level inputs and actions
	tagBusy = $state<string | null>(null);
	tagError = $state('');
	linkBusy = $state(false);
	linkError = $state('');
	factBusy = $state<number | null>(null);
	factError = $state('');
	actionError = $state('');
	deleting = $state(false);
	mergeOpen = $state(false);
	mergeQuery = $state('');
	merging = $state(false);
	mergeError = $state('');
	versions = $state<Versions | null>(null);
	dossier = $state<Dossier | null>(null);
	dossierBusy = $state(false);
	editor = $state<Editor | null>(null);
	graphOpen = $state(false);

	// Maintenance tools of one knowledge base
	backfill = $state<Backfill>(noBackfill());
	trash = $state<{
		loading: boolean;
		items: Record<string, unknown>[];
		error: string;
		/** The slug being restored. */
		restoring: string | null;
	} | null>(null);
	experts = $state<{
		topic: string;
		busy: boolean;
		results: Record<string, unknown>[] | null;
		error: string;
	} | null>(null);
	dedupOpen = $state(false);
	/** Asked before the editor's unsaved changes would go: save, discard or stay. */
	readonly question = new LeaveQuestion();

	private lastRequest: OpenRequest | null = null;
	// Counts the changes of place, so that an answer can tell whether it still belongs here.
	private visit = 0;
	// The page the shown text was read from.
	private detailOf: AskedPage | null = null;
	// A refresh that answers after the reload of a restore would put the restored page away again.
	private readonly listLoads = new Newest<PageRow[]>();
	private readonly searches = new Newest<PageRow[]>();
	private readonly trashLoads = new Newest<Record<string, unknown>[]>();

	/** Where the selected page's actions go. */
	get pageProfile(): string {
		return this.baseOf(this.selected);
	}

	/** The knowledge base a row of this view belongs to: the one it was read from. */
	private baseOf(row: PageRow | null): string {
		return pageProfile(row);
	}

	/** What rows read from `base` carry, in every place, so that no action has to guess it. */
	private originOf(base: string) {
		return originFor(base, this.profiles);
	}

	// ---- What an answer belongs to

	private askedForPlace(): Asked {
		return { visit: this.visit, base: this.place, slug: null };
	}

	private askedForPage(): AskedPage | null {
		const row = this.selected;
		const base = this.baseOf(row);
		return row && base !== '' ? { visit: this.visit, base, slug: row.slug } : null;
	}

	/** Whether the view still shows what `asked` names: the same visit, base and page. */
	private shows(asked: Asked): boolean {
		if (asked.visit !== this.visit) return false;
		if (asked.slug === null) return asked.base === this.place;
		return this.selected?.slug === asked.slug && this.pageProfile === asked.base;
	}

	/** Runs a request; its outcome comes back only while the view still shows what it was for. */
	private async answer<T>(asked: Asked, call: () => Promise<T>): Promise<Answer<T>> {
		const outcome = await outcomeOf(call);
		return this.shows(asked) ? outcome : null;
	}

	/**
	 * Deletes or merges away `page`. The page is gone from the list even when the user has opened
	 * another one meanwhile; the outcome comes back only while the page itself is still shown.
	 */
	private async takeAway(page: AskedPage, call: () => Promise<unknown>): Promise<Answer<unknown>> {
		const outcome = await outcomeOf(call);
		if (outcome.ok) this.dropPage(page.base, page.slug);
		return this.shows(page) ? outcome : null;
	}

	/** Asks about the place now; the answer comes back only while the user is still there. */
	private askPlace<T>(ask: (place: string) => Promise<T>): Promise<Answer<T>> {
		const asked = this.askedForPlace();
		return this.answer(asked, () => ask(asked.base));
	}

	/** Asks about the selected page; the answer comes back only while that page is shown. */
	private askPage<T>(ask: (base: string, slug: string) => Promise<T>): Promise<Answer<T>> {
		const asked = this.askedForPage();
		if (!asked) return Promise.resolve(null);
		return this.answer(asked, () => ask(asked.base, asked.slug));
	}

	/** Whether a listed row is the page `slug` of the knowledge base `base`. */
	private isPage(row: PageRow, base: string, slug: string): boolean {
		return row.slug === slug && this.baseOf(row) === base;
	}

	mount(profiles: GbrainProfile[], defaultGbrain: string) {
		rememberBaseNames(profiles);
		this.profiles = profiles;
		this.defaultGbrain = defaultGbrain;
		this.place = choosePlace(brainBrowserState.activeProfile, profiles, defaultGbrain);
		return this.loadList();
	}

	setProfiles(profiles: GbrainProfile[], defaultGbrain: string) {
		rememberBaseNames(profiles);
		this.profiles = profiles;
		this.defaultGbrain = defaultGbrain;
		// Settings that removed the knowledge base shown move the view to one that exists.
		if (this.place === '') return;
		const place = choosePlace(this.place, profiles, defaultGbrain);
		if (place !== this.place) return this.choosePlace(place);
	}

	// ---- Place and list

	choosePlace(place: string) {
		if (place === this.place) return;
		this.closePage();
		this.place = place;
		this.visit++;
		// Nothing of the place left stays on screen while the new one loads: a row of it clicked
		// there would be taken for a page of the new place.
		this.rows = [];
		this.searchResults = [];
		this.searchMode = false;
		// What was shown or running for the place left goes with it: a clean-up preview, a
		// duplicate review, a trash or an expert list of one knowledge base must never be acted
		// on in another.
		this.backfill = noBackfill();
		this.dedupOpen = false;
		this.trash = null;
		this.experts = null;
		this.searching = false;
		rememberPlace(place);
		return this.loadList();
	}

	async loadList() {
		const newest = this.listLoads.ask();
		// The list shown from now on is this one: a search still on its way belongs to the one left.
		this.searches.ask();
		this.searching = false;
		this.searchMode = false;
		this.listError = '';
		this.loading = true;
		const answer = await this.askPlace(async (place) => {
			const pages = place === ALL ? await commands.brainListPagesAll('') : await commands.brainListPages(place, '');
			// When the answer came in, for the benchmark that times it to the painted rows.
			performance.mark('brain-list-answer');
			return place === ALL
				? normalizeFederatedPages(pages as FederatedAnswer[], false)
				: normalizePages(pages, false, this.originOf(place));
		});
		if (!answer || !newest()) return;
		this.loading = false;
		this.rows = answer.ok ? newest.withChanges(answer.value) : [];
		if (!answer.ok) this.listError = answer.error;
		if (this.tag !== null && !this.rows.some((row) => row.tags.includes(this.tag as string))) {
			this.setTag(null);
		}
	}

	setFacet(facet: Category | 'all') {
		this.facet = facet;
		brainBrowserState.activeFacet = facet;
		this.searchMode = false;
	}

	setTag(tag: string | null) {
		this.tag = tag;
		brainBrowserState.activeTag = tag;
	}

	typeFilter(text: string) {
		this.filter = text;
		this.searchMode = false;
	}

	async runSearch(text = this.filter) {
		const query = text.trim();
		if (query === '') return;
		const newest = this.searches.ask();
		this.searchQuery = query;
		this.listError = '';
		this.searching = true;
		const answer = await this.askPlace(async (place) =>
			place === ALL
				? normalizeFederatedPages(await commands.brainListPagesAll(query), true)
				: normalizePages(await commands.brainListPages(place, query), true, this.originOf(place))
		);
		if (!answer || !newest()) return;
		this.searching = false;
		if (answer.ok) {
			this.searchResults = newest.withChanges(answer.value);
			this.searchMode = true;
		} else {
			this.listError = answer.error;
		}
	}

	/**
	 * A change the user made to rows of the list and the search results: the rows shown take it
	 * (unless `now` is false) and so does the answer of a load or a search still under way.
	 */
	private changeRows(change: (rows: PageRow[]) => PageRow[], now = true) {
		this.listLoads.changed(change);
		this.searches.changed(change);
		if (!now) return;
		this.rows = change(this.rows);
		this.searchResults = change(this.searchResults);
	}

	/**
	 * Changes the rows of one page with `edit`, which gives a row back as it is when it has the
	 * change already: a list with nothing to change stays the same list.
	 */
	private changeRow(page: { base: string; slug: string }, edit: (row: PageRow) => PageRow, now = true) {
		this.changeRows((list) => {
			let changed = false;
			const next = list.map((row) => {
				if (!this.isPage(row, page.base, page.slug)) return row;
				const edited = edit(row);
				changed ||= edited !== row;
				return edited;
			});
			return changed ? next : list;
		}, now);
	}

	/**
	 * Takes a page deleted or merged away from the list and the search results: only the page of
	 * that knowledge base, never a page of the same slug in another one.
	 */
	dropPage(base: string, slug: string) {
		this.changeRows((list) => list.filter((row) => !this.isPage(row, base, slug)));
		if (this.selected && this.isPage(this.selected, base, slug)) this.closePage();
	}

	// ---- The selected page

	private resetPage() {
		this.detail = null;
		this.detailOf = null;
		this.pageError = '';
		this.removedBase = null;
		this.relations = noRelations();
		this.facts = [];
		this.trajectory = [];
		this.tagBusy = null;
		this.tagError = '';
		this.linkBusy = false;
		this.linkError = '';
		this.factBusy = null;
		this.factError = '';
		this.actionError = '';
		this.deleting = false;
		this.merging = false;
		this.mergeOpen = false;
		this.mergeQuery = '';
		this.mergeError = '';
		this.versions = null;
		this.dossier = null;
		this.editor = null;
		this.graphOpen = false;
	}

	closePage() {
		this.selected = null;
		this.pageLoading = false;
		this.resetPage();
	}

	openRow(row: PageRow) {
		this.selected = row;
		this.resetPage();
		this.loadSurroundings(true);
		return this.loadText(row);
	}

	private loadSurroundings(all: boolean) {
		// A failure just leaves that section empty.
		this.askPage(commands.brainRelations).then(
			(answer) => answer?.ok && (this.relations = readRelations(answer.value))
		);
		if (!all) return;
		this.askPage(commands.brainFacts).then((answer) => answer?.ok && (this.facts = readFacts(answer.value)));
		this.askPage(commands.brainTrajectory).then(
			(answer) => answer?.ok && (this.trajectory = readTrajectory(answer.value))
		);
	}

	/** The selected page's text; true when it was read and is shown. */
	private async loadText(row: PageRow, showError = true): Promise<boolean> {
		const page = this.askedForPage();
		if (!page) return false;
		this.pageLoading = true;
		const text = await this.answer(page, () => commands.brainGetPage(page.base, page.slug));
		if (!text) return false;
		this.pageLoading = false;
		if (!text.ok) {
			if (showError) this.pageError = text.error;
			return false;
		}
		this.detail = readPageText(text.value, row);
		this.detailOf = page;
		this.takeIntoList(page, this.detail);
		return true;
	}

	/**
	 * The list's row of a page takes its title and tags as just read or saved, so that the tag
	 * counts beside the list follow a save, a restored version or a change made elsewhere.
	 */
	private takeIntoList(page: AskedPage, { title, tags }: Pick<PageRow, 'title' | 'tags'>) {
		this.changeRow(page, (row) =>
			row.title === title && row.tags.join('\n') === tags.join('\n') ? row : { ...row, title, tags: [...tags] }
		);
	}

	reopen() {
		if (this.selected) return this.openRow(this.selected);
	}

	/** Opens a page by a slug or a title, in the knowledge base of the page shown now. */
	async openReference(reference: string, profile = this.pageProfile) {
		const ref = reference.trim();
		if (ref === '') return;
		if (profile === '') return;
		const origin = this.originOf(profile);
		this.selected = { slug: ref, title: ref, type: undefined, updated_at: undefined, tags: [], origin };
		const provisional = this.selected;
		const asked = this.askedForPage() as AskedPage;
		this.resetPage();
		this.loadSurroundings(false);
		if ((await this.loadText(provisional, false)) || !this.shows(asked)) return;
		const hits = await this.answer(asked, () => commands.brainListPages(profile, ref));
		if (!hits) return;
		if (!hits.ok) {
			this.pageLoading = false;
			this.pageError = hits.error;
			return;
		}
		const found = normalizePages(hits.value, true, origin);
		if (found.length > 0) {
			await this.openRow(found[0]);
			return;
		}
		this.closePage();
		this.filter = ref;
		await this.runSearch(ref);
	}

	/**
	 * A note to open from elsewhere, each request once: in the knowledge base it names, which
	 * becomes the place. A base that is no longer configured opens nothing and says so.
	 */
	async openRequest(request: OpenRequest | null) {
		if (!request || request === this.lastRequest) return;
		this.lastRequest = request;
		// Unsaved changes in the editor are not closed away without the user's answer.
		if (!(await this.leaveEditor()) || request !== this.lastRequest) return;
		const base = request.base || defaultBaseOf(this.profiles, this.defaultGbrain);
		// Until the profiles are known, a named base stands.
		if (base !== '' && this.profiles.length > 0 && !isConfigured(this.profiles, base)) {
			this.closePage();
			this.removedBase = knownBaseName(base);
			return;
		}
		if (base !== '' && base !== this.place) await this.choosePlace(base);
		// A newer request, or another place the user chose, has taken over while the list loaded.
		if (request !== this.lastRequest || (base !== '' && this.place !== base)) return;
		await this.openReference(request.slug, base || this.pageProfile);
	}

	// ---- Tags, links, facts
	// A busy flag is cleared only by an answer for the page shown: leaving the page resets them all.

	async addTag(tag: string): Promise<boolean> {
		const value = tag.trim();
		if (value === '' || !this.selected || this.tagBusy !== null) return false;
		this.tagBusy = value;
		this.tagError = '';
		const done = await this.askPage((base, slug) => commands.brainAddTag(base, slug, value));
		if (!done) return false;
		this.tagBusy = null;
		if (!done.ok) {
			this.tagError = done.error;
			return false;
		}
		if (this.detail && !this.detail.tags.includes(value)) this.detail.tags = [...this.detail.tags, value];
		this.retag((tags) => (tags.includes(value) ? tags : [...tags, value]));
		return true;
	}

	async removeTag(tag: string) {
		if (!this.selected || this.tagBusy !== null) return;
		this.tagBusy = tag;
		this.tagError = '';
		const done = await this.askPage((base, slug) => commands.brainRemoveTag(base, slug, tag));
		if (!done) return;
		this.tagBusy = null;
		if (!done.ok) {
			this.tagError = done.error;
			return;
		}
		if (this.detail) this.detail.tags = this.detail.tags.filter((t) => t !== tag);
		this.retag((tags) => (tags.includes(tag) ? tags.filter((t) => t !== tag) : tags));
	}

	/**
	 * A tag change of the page shown reaches the list with its next load, also with one already
	 * under way: the list read before the change would not have it.
	 */
	private retag(change: (tags: string[]) => string[]) {
		const page = this.askedForPage();
		if (!page) return;
		this.changeRow(page, (row) => {
			const tags = change(row.tags);
			return tags === row.tags ? row : { ...row, tags };
		}, false);
	}

	private async changeLink(change: (base: string, slug: string) => Promise<unknown>): Promise<boolean> {
		if (!this.selected || this.linkBusy) return false;
		this.linkBusy = true;
		this.linkError = '';
		const done = await this.askPage(change);
		if (!done) return false;
		this.linkBusy = false;
		if (!done.ok) {
			this.linkError = done.error;
			return false;
		}
		this.loadSurroundings(false);
		return true;
	}

	addLink(target: string) {
		const to = target.trim();
		if (to === '') return Promise.resolve(false);
		return this.changeLink((base, slug) => commands.brainAddLink(base, slug, to));
	}

	unlink(other: string, direction: 'links' | 'backlinks') {
		return this.changeLink((base, slug) =>
			direction === 'links'
				? commands.brainRemoveLink(base, slug, other)
				: commands.brainRemoveLink(base, other, slug)
		);
	}

	async forgetFact(id: number) {
		if (!this.selected || this.factBusy !== null) return;
		this.factBusy = id;
		this.factError = '';
		const done = await this.askPage((base) => commands.brainForgetFact(base, id));
		if (!done) return;
		this.factBusy = null;
		if (!done.ok) this.factError = done.error;
		else this.facts = this.facts.filter((fact) => fact.id !== id);
	}

	// ---- Delete, merge

	async deletePage() {
		const page = this.askedForPage();
		if (!page || this.deleting) return;
		this.deleting = true;
		this.actionError = '';
		const done = await this.takeAway(page, () => commands.brainDeletePage(page.base, page.slug));
		if (!done) return;
		this.deleting = false;
		if (!done.ok) this.actionError = done.error;
	}

	// A panel put away takes its failure with it: opened again, it starts clean.
	closeMerge() {
		this.mergeOpen = false;
		this.mergeError = '';
	}

	async mergeInto(target: PageRow) {
		const page = this.askedForPage();
		if (!page || this.merging) return;
		this.merging = true;
		this.mergeError = '';
		const done = await this.takeAway(page, () => commands.brainMergePages(page.base, page.slug, target.slug));
		if (!done) return;
		this.merging = false;
		if (!done.ok) this.mergeError = done.error;
	}

	// ---- Versions

	async openVersions() {
		if (!this.selected) return;
		this.versions = { loading: true, items: [], error: '', confirming: null, restoring: false };
		const panel = this.versions;
		const answer = await this.askPage(commands.brainVersions);
		if (!answer || this.versions !== panel) return;
		panel.loading = false;
		if (!answer.ok) panel.error = answer.error;
		else if (Array.isArray(answer.value)) {
			panel.items = answer.value.filter((v) => typeof v === 'object' && v !== null);
		}
	}

	// Back at rest, the question takes a failed revert's error with it.
	cancelRevert() {
		if (!this.versions) return;
		this.versions.confirming = null;
		this.versions.error = '';
	}

	async revertVersion(id: number) {
		const panel = this.versions;
		if (!panel || panel.restoring) return;
		panel.restoring = true;
		panel.error = '';
		const done = await this.askPage((base, slug) => commands.brainRevertVersion(base, slug, id));
		panel.restoring = false;
		if (!done) return;
		if (!done.ok) {
			panel.error = done.error;
			return;
		}
		this.versions = null;
		await this.reopen();
	}

	// ---- Dossier

	async openDossier() {
		const row = this.selected;
		if (!row || this.dossierBusy) return;
		const name = this.detail?.title || row.title || row.slug;
		this.dossierBusy = true;
		this.actionError = '';
		const answer = await this.askPage((base) => commands.brainDossier(base, name));
		// The dossier holds the single question slot until its answer is in, wherever it goes.
		this.dossierBusy = false;
		if (!answer) return;
		if (answer.ok) this.dossier = readDossier(answer.value, name);
		else this.actionError = answer.error;
	}

	cancelDossier() {
		commands.brainThinkCancel().catch(() => {});
	}

	// ---- Editor

	openEditor() {
		const page = this.detailOf;
		if (!this.detail || !page || !this.shows(page)) return;
		const form = editorForm(this.detail);
		this.editor = {
			page,
			form: { ...form },
			snapshot: form,
			zone: splitTimeline(this.detail.body).zone,
			saving: false,
			error: ''
		};
	}

	/**
	 * Whether the editor may go: at once without changes, else once the user saved them (and the
	 * save went through) or discarded them.
	 */
	leaveEditor(): true | Promise<boolean> {
		const editor = this.editor;
		const unsaved = editor !== null && formChanged(editor.form, editor.snapshot);
		return leaveWith(this.question, unsaved, () => this.saveEditor(), () => {
			if (this.editor === editor) this.editor = null;
		});
	}

	/** Closes the editor unless the user stays with its changes. */
	async closeEditor() {
		if (await this.leaveEditor()) this.editor = null;
	}

	/** True once the page is saved; the editor stays open with its error otherwise. */
	async saveEditor(): Promise<boolean> {
		const row = this.selected;
		const editor = this.editor;
		if (!row || !editor || editor.saving || !this.shows(editor.page)) return false;
		const { base, slug } = editor.page;
		editor.saving = true;
		editor.error = '';
		const payload = updatePayload(slug, editor.form);
		const done = await this.answer(editor.page, () => commands.brainUpdatePage(base, payload));
		editor.saving = false;
		if (!done) return false;
		if (!done.ok) {
			editor.error = done.error;
			return false;
		}
		this.editor = null;
		this.takeIntoList(editor.page, payload);
		await this.openRow({ ...row, title: payload.title, tags: payload.tags });
		return true;
	}

	// ---- Title clean-up, trash, experts (one knowledge base: the place)

	// The preview belongs to the place it was made for: a change of place drops it (and any dry
	// run still on its way), so "apply" always renames in the knowledge base that was previewed.
	async backfillPreview() {
		if (this.backfill.busy || this.loading) return;
		this.backfill = { ...noBackfill(), busy: true };
		const answer = await this.askPlace((place) => commands.backfillTitles(place, true));
		if (!answer) return;
		this.backfill.busy = false;
		if (answer.ok) this.backfill.preview = answer.value ?? {};
		else this.backfill.error = answer.error;
	}

	async backfillApply(doneText: (updated: number) => string) {
		if (this.backfill.busy || !this.backfill.preview) return;
		this.backfill.busy = true;
		this.backfill.error = '';
		const answer = await this.askPlace((place) => commands.backfillTitles(place, false));
		if (!answer) return;
		this.backfill.busy = false;
		if (!answer.ok) {
			this.backfill.error = answer.error;
			return;
		}
		const updated = (answer.value as { updated?: unknown } | null)?.updated;
		this.backfill.preview = null;
		this.backfill.message = doneText(typeof updated === 'number' ? updated : 0);
		await this.loadList();
	}

	async openTrash() {
		this.trash = { loading: true, items: [], error: '', restoring: null };
		const panel = this.trash;
		// Each opening makes a panel of its own: the one shown is the newest request's.
		const newest = this.trashLoads.ask();
		const answer = await this.askPlace(commands.brainTrash);
		if (!answer || this.trash !== panel) return;
		panel.loading = false;
		if (!answer.ok) panel.error = answer.error;
		else if (Array.isArray(answer.value)) panel.items = newest.withChanges(answer.value);
	}

	async restoreFromTrash(slug: string) {
		const trash = this.trash;
		if (!trash || trash.restoring !== null) return;
		trash.restoring = slug;
		trash.error = '';
		const done = await this.askPlace((place) => commands.brainRestorePage(place, slug));
		trash.restoring = null;
		if (!done) return;
		if (!done.ok) {
			trash.error = done.error;
			return;
		}
		// The trash shown now, maybe opened again while the restore ran, and one still loading.
		const restored: Change<Record<string, unknown>[]> = (items) => items.filter((item) => item.slug !== slug);
		this.trashLoads.changed(restored);
		if (this.trash) this.trash.items = restored(this.trash.items);
		await this.loadList();
	}

	openExperts() {
		this.experts = { topic: '', busy: false, results: null, error: '' };
	}

	async searchExperts() {
		const experts = this.experts;
		const topic = experts?.topic.trim() ?? '';
		if (!experts || experts.busy || topic === '') return;
		experts.busy = true;
		experts.error = '';
		const answer = await this.askPlace((place) => commands.brainExperts(place, topic));
		experts.busy = false;
		if (!answer) return;
		if (answer.ok) experts.results = Array.isArray(answer.value) ? answer.value : [];
		else experts.error = answer.error;
	}
}
