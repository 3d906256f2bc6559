// The rules of the brain browser: which knowledge base a view or action goes to, which rows the
// list shows in which order, and how the engine's answers about one page are read.

import { ALL_BASES } from '$lib/openRequest';
import { normalizeCitations, type PageRow } from '$lib/think';
import { textKeys, type TextKey } from '$lib/texts/keys';
import type { GbrainProfile } from '$lib/types';
import { categoryOrder, typeBucket, type Category } from './typeBucket';

/** The place that shows every knowledge base together. */
export const ALL = ALL_BASES;

export interface Origin {
	profile: string;
	name: string;
}

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
	if (value === undefined || value === null) return '';
	return typeof value === 'string' ? value : String(value);
}

function firstText(object: JsonObject, fields: readonly string[]): string {
	for (const field of fields) {
		const value = object[field];
		if (value !== undefined && value !== null && text(value) !== '') return text(value);
	}
	return '';
}

function parseJson(source: string): { value: unknown } | null {
	try {
		return { value: JSON.parse(source) };
	} catch {
		return null;
	}
}

// ---- Place and profiles

export function originOf(row: Pick<PageRow, 'origin'> | null | undefined): Origin | null {
	const origin = row?.origin;
	if (!isObject(origin) || typeof origin.profile !== 'string') return null;
	return { profile: origin.profile, name: text(origin.name) };
}

/** Selection and list focus compare rows by this key. */
export function rowKey(row: Pick<PageRow, 'slug' | 'origin'>): string {
	return `${originOf(row)?.profile ?? ''}/${row.slug}`;
}

/** The place at mount: the remembered one only with several profiles and when it still exists. */
export function choosePlace(
	remembered: string | null,
	profiles: readonly Pick<GbrainProfile, 'id'>[],
	defaultGbrain: string
): string {
	if (profiles.length < 2 || !remembered) return defaultGbrain;
	if (remembered === ALL || profiles.some((profile) => profile.id === remembered)) return remembered;
	return defaultGbrain;
}

/**
 * Where an action on a row goes: the knowledge base it was read from, and nothing else. A row
 * without one is acted on nowhere: neither the place shown nor the default may stand in for it.
 */
export function pageProfile(row: Pick<PageRow, 'origin'> | null): string {
	return originOf(row)?.profile ?? '';
}

/** The origin a row opened by reference gets in the "__all__" place. */
export function originFor(
	profile: string,
	profiles: readonly Pick<GbrainProfile, 'id' | 'name'>[]
): Origin {
	const found = profiles.find((candidate) => candidate.id === profile);
	return { profile, name: found?.name || profile };
}

// ---- Page-local storage

export const placeStorageKey = 'parloom-active-brain-profile';

// ---- Visible rows

export type SortColumn = 'title' | 'updated';
export interface Sort {
	column: SortColumn;
	direction: 'asc' | 'desc';
}
export const defaultSort: Sort = { column: 'updated', direction: 'desc' };

export interface ListFilter {
	facet: Category | 'all';
	tag: string | null;
	query: string;
	place: string;
}

/** Whether the count line shows "{shown} von {total}" rather than the total alone. */
export function isFiltered({ facet, tag, query, place }: ListFilter): boolean {
	return query.trim() !== '' || facet !== 'all' || (tag !== null && place !== ALL);
}

const collators = new Map<string, Intl.Collator>();
function collator(lang: string): Intl.Collator {
	let found = collators.get(lang);
	if (!found) {
		found = new Intl.Collator(lang);
		collators.set(lang, found);
	}
	return found;
}

/** The loaded rows through category, tag and filter box, then sorted. */
export function visibleRows(
	rows: readonly PageRow[],
	filter: ListFilter,
	sort: Sort,
	lang: string
): PageRow[] {
	const query = filter.query.trim().toLowerCase();
	const tag = filter.place === ALL ? null : filter.tag;
	const kept = rows.filter(
		(row) =>
			(filter.facet === 'all' || typeBucket(row.type) === filter.facet) &&
			(tag === null || row.tags.includes(tag)) &&
			(query === '' ||
				row.title.toLowerCase().includes(query) ||
				row.slug.toLowerCase().includes(query))
	);
	const sign = sort.direction === 'asc' ? 1 : -1;
	if (sort.column === 'title') {
		const compare = collator(lang).compare;
		return kept.sort((a, b) => sign * compare(a.title, b.title));
	}
	return kept.sort((a, b) => {
		const x = text(a.updated_at);
		const y = text(b.updated_at);
		return x === y ? 0 : x < y ? -sign : sign;
	});
}

/** A click on a column header: flips the active column, else selects the other one. */
export function nextSort(current: Sort, column: SortColumn): Sort {
	if (current.column === column) {
		return { column, direction: current.direction === 'asc' ? 'desc' : 'asc' };
	}
	return { column, direction: column === 'updated' ? 'desc' : 'asc' };
}

export function ariaSort(sort: Sort, column: SortColumn): 'ascending' | 'descending' | 'none' {
	if (sort.column !== column) return 'none';
	return sort.direction === 'asc' ? 'ascending' : 'descending';
}

// ---- Sidebar

export interface Count<K> {
	key: K;
	count: number;
}

/** "all" with every row, then each category that has rows, in the fixed order. */
export function categoryCounts(rows: readonly PageRow[]): Count<Category | 'all'>[] {
	const counts = new Map<Category, number>();
	for (const row of rows) {
		const category = typeBucket(row.type);
		counts.set(category, (counts.get(category) ?? 0) + 1);
	}
	return [
		{ key: 'all', count: rows.length },
		...categoryOrder
			.filter((category) => counts.has(category))
			.map((category) => ({ key: category, count: counts.get(category) ?? 0 }))
	];
}

/** Every tag with the number of rows carrying it: most used first, then by tag. */
export function tagCounts(rows: readonly PageRow[], lang: string): Count<string>[] {
	const counts = new Map<string, number>();
	for (const row of rows) {
		for (const tag of new Set(row.tags)) counts.set(tag, (counts.get(tag) ?? 0) + 1);
	}
	const compare = collator(lang).compare;
	return [...counts]
		.map(([key, count]) => ({ key, count }))
		.sort((a, b) => b.count - a.count || compare(a.key, b.key));
}

export const tagsShownFirst = 8;

// ---- Keys

export const typeAheadPause = 700;

/** The first row whose lower-cased title starts with the typed letters, or -1. */
export function typeAheadMatch(rows: readonly PageRow[], typed: string, lang: string): number {
	return rows.findIndex((row) => row.title.toLocaleLowerCase(lang).startsWith(typed));
}

/** What Escape closes, in this order; the first open one is closed. */
export const escapeOrder = [
	'dedup',
	'experts',
	'trash',
	'versions',
	'graph',
	'dossier',
	'editor',
	'preview'
] as const;
export type Closable = (typeof escapeOrder)[number];

export function firstOpen(open: Partial<Record<Closable, boolean>>): Closable | null {
	return escapeOrder.find((panel) => open[panel]) ?? null;
}

// ---- One page

export interface PageDetail {
	title: string;
	type: unknown;
	tags: string[];
	created_at: unknown;
	updated_at: unknown;
	sourceFile?: string;
	body: string;
}

const bodyFields = ['content', 'markdown', 'body', 'text', 'compiled_truth'] as const;

/** The text of `brain_get_page`, starting from what the row knows. */
export function readPageText(source: string, row: Pick<PageRow, 'title' | 'type' | 'updated_at'>): PageDetail {
	const detail: PageDetail = {
		title: row.title,
		type: row.type,
		tags: [],
		created_at: undefined,
		updated_at: row.updated_at,
		body: ''
	};
	const parsed = parseJson(source);
	if (parsed && typeof parsed.value === 'string') return { ...detail, body: parsed.value };
	if (!parsed || !isObject(parsed.value)) return { ...detail, body: source };
	const page = parsed.value;
	const present = (field: string) => page[field] !== undefined && page[field] !== null;
	const frontmatter = isObject(page.frontmatter) ? page.frontmatter : {};
	const sourceFile = frontmatter.source_file;
	const bodyField = bodyFields.find(present);
	return {
		title: present('title') ? text(page.title) : row.title,
		type: present('type') ? page.type : row.type,
		tags: Array.isArray(page.tags) ? page.tags.map(text) : [],
		created_at: page.created_at ?? undefined,
		updated_at: present('updated_at') ? page.updated_at : row.updated_at,
		sourceFile:
			typeof sourceFile === 'string' && sourceFile.startsWith('/') ? sourceFile : undefined,
		body: bodyField ? text(page[bodyField]) : ''
	};
}

export interface Relation {
	slug: string;
	title: string;
	type: unknown;
}
export interface Relations {
	backlinks: Relation[];
	links: Relation[];
}

const listFields = ['pages', 'results', 'items', 'links', 'backlinks'] as const;
const otherEnd = {
	links: ['to', 'target', 'to_slug'],
	backlinks: ['from', 'source', 'from_slug']
} as const;

/** One member of a relations answer: a list, or an object holding the list under a known name. */
function relationList(value: unknown): unknown[] {
	if (Array.isArray(value)) return value;
	if (!isObject(value)) return [];
	for (const field of listFields) {
		if (value[field] !== undefined && value[field] !== null) {
			return Array.isArray(value[field]) ? (value[field] as unknown[]) : [];
		}
	}
	return [];
}

/** The entries of one direction in answer order, without repeats or entries lacking a slug. */
export function relationEntries(answer: unknown, member: 'links' | 'backlinks'): Relation[] {
	const list = isObject(answer) ? relationList(answer[member]) : [];
	const entries: Relation[] = [];
	for (const entry of list) {
		if (!isObject(entry)) continue;
		const slug = firstText(entry, ['slug', 'id', ...otherEnd[member]]);
		if (slug === '') continue;
		const title = firstText(entry, ['title', 'name', 'from_title', 'to_title']) || slug;
		entries.push({ slug, title, type: entry.type });
	}
	return entries;
}

function withoutRepeats(entries: Relation[]): Relation[] {
	const seen = new Set<string>();
	return entries.filter((entry) => !seen.has(entry.slug) && seen.add(entry.slug));
}

export function readRelations(answer: unknown): Relations {
	return {
		backlinks: withoutRepeats(relationEntries(answer, 'backlinks')),
		links: withoutRepeats(relationEntries(answer, 'links'))
	};
}

export interface Fact {
	id: number;
	fact: string;
}

export function readFacts(answer: unknown): Fact[] {
	if (!Array.isArray(answer)) return [];
	return answer.filter(
		(entry): entry is Fact => isObject(entry) && typeof entry.id === 'number' && entry.fact != null
	);
}

export interface TrajectoryPoint {
	valid_from?: unknown;
	metric?: unknown;
	value?: unknown;
	unit?: unknown;
	event_type?: unknown;
	text?: unknown;
}

export function readTrajectory(answer: unknown): TrajectoryPoint[] {
	if (!Array.isArray(answer)) return [];
	const points = answer.filter(isObject) as TrajectoryPoint[];
	return points.sort((a, b) => {
		const x = text(a.valid_from);
		const y = text(b.valid_from);
		return x === y ? 0 : x < y ? -1 : 1;
	});
}

const present = (value: unknown) => value !== undefined && value !== null && value !== '';

/** The middle of a trajectory line: the metric with its value, or the event type. */
export function trajectoryLabel(point: TrajectoryPoint): { metric: string; value: string } {
	if (!present(point.metric)) return { metric: '', value: text(point.event_type) };
	if (!present(point.value)) return { metric: text(point.metric), value: '' };
	const unit = present(point.unit) ? ` ${text(point.unit)}` : '';
	return { metric: text(point.metric), value: `= ${text(point.value)}${unit}` };
}

// ---- Dossier

export interface Dossier {
	name: string;
	answer: string;
	answer_error: string;
	citations: string[];
	facts: string[];
	documents: { slug: string; title: string }[];
}

export function readDossier(source: string, askedName: string): Dossier {
	const dossier: Dossier = {
		name: askedName,
		answer: '',
		answer_error: '',
		citations: [],
		facts: [],
		documents: []
	};
	const parsed = parseJson(source);
	if (!parsed || parsed.value === null) return { ...dossier, answer: source };
	const value = isObject(parsed.value) ? parsed.value : {};
	const seen = new Set<string>();
	const documents = (Array.isArray(value.documents) ? value.documents : [])
		.filter(isObject)
		.filter((entry) => present(entry.slug))
		.map((entry) => ({ slug: text(entry.slug), title: text(entry.title) }))
		.filter((entry) => !seen.has(entry.slug) && seen.add(entry.slug));
	return {
		name: typeof value.name === 'string' && value.name !== '' ? value.name : askedName,
		answer: typeof value.answer === 'string' ? value.answer : '',
		answer_error: typeof value.answer_error === 'string' ? value.answer_error : '',
		citations: normalizeCitations(value.citations),
		facts: (Array.isArray(value.facts) ? value.facts : [])
			.filter((entry) => isObject(entry) && typeof entry.fact === 'string')
			.map((entry) => (entry as { fact: string }).fact),
		documents
	};
}

/** The export of a dossier; its headings are German in every language. */
export function dossierMarkdown(dossier: Dossier): string {
	let out = `# Dossier: ${dossier.name}\n\n${dossier.answer}\n`;
	const section = (heading: string, lines: string[]) => {
		if (lines.length > 0) out += `\n## ${heading}\n\n${lines.map((line) => `- ${line}\n`).join('')}`;
	};
	section('Fakten', dossier.facts);
	section(
		'Dokumente',
		dossier.documents.map((doc) => `${doc.title || doc.slug} (${doc.slug})`)
	);
	section('Quellen', dossier.citations);
	return out;
}

// ---- Editor

/** The text key of a note type's name, as the preview card and the editor show it; none for a type without one. */
export function noteTypeTextKey(type: string): TextKey | null {
	const key = `confirm.type_${type}`;
	return (textKeys as readonly string[]).includes(key) ? (key as TextKey) : null;
}

export const timelineMarker = '<!-- timeline -->';
export const editorTypes = [
	'note',
	'person',
	'company',
	'source',
	'email',
	'event',
	'deal',
	'concept',
	'project'
] as const;

/** The editable body and the machine-kept zone from the first timeline marker on. */
export function splitTimeline(body: string): { body: string; zone: string } {
	const at = body.indexOf(timelineMarker);
	if (at === -1) return { body, zone: '' };
	return { body: body.slice(0, at).trimEnd(), zone: body.slice(at).trimEnd() };
}

export interface EditorForm {
	title: string;
	type: string;
	tags: string;
	body: string;
}

export function editorForm(detail: PageDetail): EditorForm {
	return {
		title: detail.title,
		type: typeof detail.type === 'string' && detail.type !== '' ? detail.type : 'note',
		tags: detail.tags.join(', '),
		body: splitTimeline(detail.body).body
	};
}

export function formChanged(form: EditorForm, snapshot: EditorForm): boolean {
	return (
		form.title !== snapshot.title ||
		form.type !== snapshot.type ||
		form.tags !== snapshot.tags ||
		form.body !== snapshot.body
	);
}

/** What "Speichern" sends; the timeline zone never goes with it. */
export function updatePayload(slug: string, form: EditorForm) {
	return {
		slug,
		title: form.title.trim() || slug,
		type: form.type,
		tags: form.tags
			.split(',')
			.map((tag) => tag.trim())
			.filter((tag) => tag !== ''),
		content: form.body
	};
}

// ---- Merge

export const mergeCandidateLimit = 8;

/** Pages of the same knowledge base that this one could be merged into. */
export function mergeCandidates(
	rows: readonly PageRow[],
	current: PageRow,
	query: string
): PageRow[] {
	const wanted = query.trim().toLowerCase();
	const home = originOf(current)?.profile ?? null;
	const found: PageRow[] = [];
	for (const row of rows) {
		if (found.length === mergeCandidateLimit) break;
		if (rowKey(row) === rowKey(current) || (originOf(row)?.profile ?? null) !== home) continue;
		if (
			wanted === '' ||
			row.title.toLowerCase().includes(wanted) ||
			row.slug.toLowerCase().includes(wanted)
		) {
			found.push(row);
		}
	}
	return found;
}

// ---- Dates

const formats = new Map<string, Intl.DateTimeFormat>();

/** A date as the view shows it (medium style, optionally with short time); nothing when unparsable. */
export function dateText(value: unknown, lang: string, withTime: boolean): string {
	if (!present(value)) return '';
	const date = new Date(typeof value === 'number' ? value : text(value));
	if (Number.isNaN(date.getTime())) return '';
	const key = `${lang}|${withTime}`;
	let format = formats.get(key);
	if (!format) {
		format = new Intl.DateTimeFormat(
			lang,
			withTime ? { dateStyle: 'medium', timeStyle: 'short' } : { dateStyle: 'medium' }
		);
		formats.set(key, format);
	}
	return format.format(date);
}

/** A 0–1 score as a whole percentage. */
export const percent = (score: unknown) => Math.round(Number(score) * 100);
