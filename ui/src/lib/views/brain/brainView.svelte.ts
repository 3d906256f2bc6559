// The brain browser's page state and actions: the list of the place, search mode, the selected
// page with its readings, and one busy flag per action. Late answers for a page that is no
// longer selected are dropped, and so are answers about a place the user has left meanwhile;
// within one place list loads and searches are not guarded (the last one wins).

import * as commands from '$lib/commands';
import { missingBaseText, type OpenRequest } from '$lib/openRequest';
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
	rowKey,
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

/** A request's outcome, or null when the place changed while it ran: the answer is another place's. */
type PlaceAnswer<T> = { ok: true; value: T } | { ok: false; error: string } | null;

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
	/** Why a note asked for from elsewhere was not opened. */
	openError = $state('');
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

	private lastRequest: OpenRequest | null = null;
	// Counts the changes of place, so that an answer can tell whether it still belongs here.
	private visit = 0;

	/** Where the selected page's actions go. */
	get pageProfile(): string {
		return pageProfile(this.selected, this.place, this.defaultGbrain);
	}

	mount(profiles: GbrainProfile[], defaultGbrain: string) {
		this.profiles = profiles;
		this.defaultGbrain = defaultGbrain;
		this.place = choosePlace(brainBrowserState.activeProfile, profiles, defaultGbrain);
		return this.loadList();
	}

	setProfiles(profiles: GbrainProfile[], defaultGbrain: string) {
		this.profiles = profiles;
		this.defaultGbrain = defaultGbrain;
	}

	// ---- Place and list

	choosePlace(place: string) {
		if (place === this.place) return;
		this.closePage();
		this.place = place;
		this.visit++;
		// What was shown or running for the place left goes with it: a clean-up preview of one
		// knowledge base must never be applied to another.
		this.backfill = noBackfill();
		this.searching = false;
		rememberPlace(place);
		return this.loadList();
	}

	/** Asks about the place now; the answer comes back only while the user is still there. */
	private async askPlace<T>(ask: (place: string) => Promise<T>): Promise<PlaceAnswer<T>> {
		const visit = this.visit;
		let answer: PlaceAnswer<T>;
		try {
			answer = { ok: true, value: await ask(this.place) };
		} catch (reason) {
			answer = { ok: false, error: errorText(reason) };
		}
		return visit === this.visit ? answer : null;
	}

	async loadList() {
		this.searchMode = false;
		this.listError = '';
		this.loading = true;
		const answer = await this.askPlace(async (place) => {
			const pages = place === ALL ? await commands.brainListPagesAll('') : await commands.brainListPages(place, '');
			// When the answer came in, for the benchmark that times it to the painted rows.
			performance.mark('brain-list-answer');
			return place === ALL
				? normalizeFederatedPages(pages as FederatedAnswer[], false)
				: normalizePages(pages, false, undefined);
		});
		if (!answer) return;
		this.loading = false;
		this.rows = answer.ok ? answer.value : [];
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
		this.searchQuery = query;
		this.listError = '';
		this.searching = true;
		const answer = await this.askPlace(async (place) =>
			place === ALL
				? normalizeFederatedPages(await commands.brainListPagesAll(query), true)
				: normalizePages(await commands.brainListPages(place, query), true, undefined)
		);
		if (!answer) return;
		this.searching = false;
		if (answer.ok) {
			this.searchResults = answer.value;
			this.searchMode = true;
		} else {
			this.listError = answer.error;
		}
	}

	/** Takes a page out of the list and the search results, after a delete or a merge. */
	dropRow(row: Pick<PageRow, 'slug' | 'origin'>) {
		const key = rowKey(row);
		this.rows = this.rows.filter((r) => rowKey(r) !== key);
		this.searchResults = this.searchResults.filter((r) => rowKey(r) !== key);
	}

	/** A page merged away in the duplicate review; the review only runs in one knowledge base. */
	dropSlug(slug: string) {
		this.rows = this.rows.filter((r) => r.slug !== slug);
		this.searchResults = this.searchResults.filter((r) => r.slug !== slug);
		if (this.selected?.slug === slug) this.closePage();
	}

	// ---- The selected page

	private resetPage() {
		this.detail = null;
		this.pageError = '';
		this.openError = '';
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

	private stillSelected(slug: string) {
		return this.selected?.slug === slug;
	}

	openRow(row: PageRow) {
		this.selected = row;
		this.resetPage();
		const profile = this.pageProfile;
		this.loadSurroundings(profile, row.slug, true);
		return this.loadText(profile, row);
	}

	private loadSurroundings(profile: string, slug: string, all: boolean) {
		commands.brainRelations(profile, slug).then(
			(answer) => this.stillSelected(slug) && (this.relations = readRelations(answer)),
			() => {}
		);
		if (!all) return;
		commands.brainFacts(profile, slug).then(
			(answer) => this.stillSelected(slug) && (this.facts = readFacts(answer)),
			() => {}
		);
		commands.brainTrajectory(profile, slug).then(
			(answer) => this.stillSelected(slug) && (this.trajectory = readTrajectory(answer)),
			() => {}
		);
	}

	/** The page text; true when it was read and is shown. */
	private async loadText(profile: string, row: PageRow, showError = true): Promise<boolean> {
		const key = rowKey(row);
		this.pageLoading = true;
		try {
			const text = await commands.brainGetPage(profile, row.slug);
			if (!this.selected || rowKey(this.selected) !== key) return false;
			this.detail = readPageText(text, row);
			return true;
		} catch (reason) {
			if (showError && this.selected && rowKey(this.selected) === key) {
				this.pageError = errorText(reason);
			}
			return false;
		} finally {
			if (this.selected && rowKey(this.selected) === key) this.pageLoading = false;
		}
	}

	reopen() {
		if (this.selected) return this.openRow(this.selected);
	}

	/** Opens a page by a slug or a title, in the knowledge base of the page shown now. */
	async openReference(reference: string, profile = this.pageProfile) {
		const ref = reference.trim();
		if (ref === '') return;
		const origin = this.place === ALL ? originFor(profile, this.profiles) : undefined;
		this.selected = { slug: ref, title: ref, type: undefined, updated_at: undefined, tags: [], origin };
		// The state's own copy: later answers compare against what is selected then.
		const provisional = this.selected;
		this.resetPage();
		this.loadSurroundings(profile, ref, false);
		if (await this.loadText(profile, provisional, false)) return;
		if (this.selected !== provisional) return;
		try {
			const hits = normalizePages(await commands.brainListPages(profile, ref), true, origin);
			if (this.selected !== provisional) return;
			if (hits.length > 0) {
				await this.openRow(hits[0]);
				return;
			}
			this.closePage();
			this.filter = ref;
			await this.runSearch(ref);
		} catch (reason) {
			if (this.selected === provisional) {
				this.pageLoading = false;
				this.pageError = errorText(reason);
			}
		}
	}

	/**
	 * A note to open from elsewhere, each request once: in the knowledge base it names, which
	 * becomes the place. A base that is no longer configured opens nothing and says so.
	 */
	async openRequest(request: OpenRequest | null) {
		if (!request || request === this.lastRequest) return;
		this.lastRequest = request;
		const base = request.base || this.defaultGbrain;
		if (base !== '' && !this.profiles.some((profile) => profile.id === base)) {
			this.closePage();
			this.openError = missingBaseText(base);
			return;
		}
		if (base !== '' && base !== this.place) await this.choosePlace(base);
		// A newer request has taken over while the place's list loaded.
		if (request !== this.lastRequest) return;
		await this.openReference(request.slug, base || this.pageProfile);
	}

	// ---- Tags, links, facts

	async addTag(tag: string): Promise<boolean> {
		const value = tag.trim();
		const row = this.selected;
		if (value === '' || !row || this.tagBusy !== null) return false;
		this.tagBusy = value;
		this.tagError = '';
		try {
			await commands.brainAddTag(this.pageProfile, row.slug, value);
			if (this.detail && this.stillSelected(row.slug) && !this.detail.tags.includes(value)) {
				this.detail.tags = [...this.detail.tags, value];
			}
			return true;
		} catch (reason) {
			if (this.stillSelected(row.slug)) this.tagError = errorText(reason);
			return false;
		} finally {
			this.tagBusy = null;
		}
	}

	async removeTag(tag: string) {
		const row = this.selected;
		if (!row || this.tagBusy !== null) return;
		this.tagBusy = tag;
		this.tagError = '';
		try {
			await commands.brainRemoveTag(this.pageProfile, row.slug, tag);
			if (this.detail && this.stillSelected(row.slug)) {
				this.detail.tags = this.detail.tags.filter((t) => t !== tag);
			}
		} catch (reason) {
			if (this.stillSelected(row.slug)) this.tagError = errorText(reason);
		} finally {
			this.tagBusy = null;
		}
	}

	private async changeLink(change: () => Promise<unknown>): Promise<boolean> {
		const row = this.selected;
		if (!row || this.linkBusy) return false;
		this.linkBusy = true;
		this.linkError = '';
		try {
			await change();
			if (this.stillSelected(row.slug)) this.loadSurroundings(this.pageProfile, row.slug, false);
			return true;
		} catch (reason) {
			if (this.stillSelected(row.slug)) this.linkError = errorText(reason);
			return false;
		} finally {
			this.linkBusy = false;
		}
	}

	addLink(target: string) {
		const to = target.trim();
		const row = this.selected;
		if (to === '' || !row) return Promise.resolve(false);
		return this.changeLink(() => commands.brainAddLink(this.pageProfile, row.slug, to));
	}

	unlink(other: string, direction: 'links' | 'backlinks') {
		const row = this.selected;
		if (!row) return Promise.resolve(false);
		const [from, to] = direction === 'links' ? [row.slug, other] : [other, row.slug];
		return this.changeLink(() => commands.brainRemoveLink(this.pageProfile, from, to));
	}

	async forgetFact(id: number) {
		const row = this.selected;
		if (!row || this.factBusy !== null) return;
		this.factBusy = id;
		this.factError = '';
		try {
			await commands.brainForgetFact(this.pageProfile, id);
			if (this.stillSelected(row.slug)) this.facts = this.facts.filter((fact) => fact.id !== id);
		} catch (reason) {
			if (this.stillSelected(row.slug)) this.factError = errorText(reason);
		} finally {
			this.factBusy = null;
		}
	}

	// ---- Delete, merge

	async deletePage() {
		const row = this.selected;
		if (!row || this.deleting) return;
		this.deleting = true;
		this.actionError = '';
		try {
			await commands.brainDeletePage(this.pageProfile, row.slug);
			this.dropRow(row);
			if (this.selected === row) this.closePage();
		} catch (reason) {
			if (this.selected === row) this.actionError = errorText(reason);
		} finally {
			this.deleting = false;
		}
	}

	async mergeInto(target: PageRow) {
		const row = this.selected;
		if (!row || this.merging) return;
		this.merging = true;
		this.mergeError = '';
		try {
			await commands.brainMergePages(this.pageProfile, row.slug, target.slug);
			this.dropRow(row);
			if (this.selected === row) this.closePage();
		} catch (reason) {
			if (this.selected === row) this.mergeError = errorText(reason);
		} finally {
			this.merging = false;
		}
	}

	// ---- Versions

	async openVersions() {
		const row = this.selected;
		if (!row) return;
		this.versions = { loading: true, items: [], error: '', confirming: null, restoring: false };
		try {
			const answer = await commands.brainVersions(this.pageProfile, row.slug);
			if (!this.versions || !this.stillSelected(row.slug)) return;
			this.versions.items = Array.isArray(answer)
				? answer.filter((v) => typeof v === 'object' && v !== null)
				: [];
		} catch (reason) {
			if (this.versions && this.stillSelected(row.slug)) this.versions.error = errorText(reason);
		} finally {
			if (this.versions) this.versions.loading = false;
		}
	}

	async revertVersion(id: number) {
		const row = this.selected;
		const versions = this.versions;
		if (!row || !versions || versions.restoring) return;
		versions.restoring = true;
		versions.error = '';
		try {
			await commands.brainRevertVersion(this.pageProfile, row.slug, id);
			if (this.selected !== row) return;
			this.versions = null;
			await this.openRow(row);
		} catch (reason) {
			versions.error = errorText(reason);
		} finally {
			versions.restoring = false;
		}
	}

	// ---- Dossier

	async openDossier() {
		const row = this.selected;
		if (!row || this.dossierBusy) return;
		const name = this.detail?.title || row.title || row.slug;
		this.dossierBusy = true;
		this.actionError = '';
		try {
			const text = await commands.brainDossier(this.pageProfile, name);
			if (this.stillSelected(row.slug)) this.dossier = readDossier(text, name);
		} catch (reason) {
			if (this.stillSelected(row.slug)) this.actionError = errorText(reason);
		} finally {
			this.dossierBusy = false;
		}
	}

	cancelDossier() {
		commands.brainThinkCancel().catch(() => {});
	}

	// ---- Editor

	openEditor() {
		if (!this.detail) return;
		const form = editorForm(this.detail);
		this.editor = {
			form: { ...form },
			snapshot: form,
			zone: splitTimeline(this.detail.body).zone,
			saving: false,
			error: ''
		};
	}

	/** Closes the editor unless it holds changes the user wants to keep. */
	closeEditor(confirm: (question: string) => boolean, question: string) {
		const editor = this.editor;
		if (!editor) return;
		if (formChanged(editor.form, editor.snapshot) && !confirm(question)) return;
		this.editor = null;
	}

	async saveEditor() {
		const row = this.selected;
		const editor = this.editor;
		if (!row || !editor || editor.saving) return;
		editor.saving = true;
		editor.error = '';
		const payload = updatePayload(row.slug, editor.form);
		try {
			await commands.brainUpdatePage(this.pageProfile, payload);
			if (this.selected !== row) return;
			this.editor = null;
			const key = rowKey(row);
			const rename = (list: PageRow[]) =>
				list.map((r) => (rowKey(r) === key ? { ...r, title: payload.title } : r));
			this.rows = rename(this.rows);
			this.searchResults = rename(this.searchResults);
			const renamed = { ...row, title: payload.title };
			await this.openRow(renamed);
		} catch (reason) {
			editor.error = errorText(reason);
		} finally {
			editor.saving = false;
		}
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
		try {
			const answer = await commands.brainTrash(this.place);
			if (this.trash) this.trash.items = Array.isArray(answer) ? answer : [];
		} catch (reason) {
			if (this.trash) this.trash.error = errorText(reason);
		} finally {
			if (this.trash) this.trash.loading = false;
		}
	}

	async restoreFromTrash(slug: string) {
		const trash = this.trash;
		if (!trash || trash.restoring !== null) return;
		trash.restoring = slug;
		trash.error = '';
		try {
			await commands.brainRestorePage(this.place, slug);
			trash.items = trash.items.filter((item) => item.slug !== slug);
			await this.loadList();
		} catch (reason) {
			trash.error = errorText(reason);
		} finally {
			trash.restoring = null;
		}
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
		try {
			const answer = await commands.brainExperts(this.place, topic);
			experts.results = Array.isArray(answer) ? answer : [];
		} catch (reason) {
			experts.error = errorText(reason);
		} finally {
			experts.busy = false;
		}
	}
}
