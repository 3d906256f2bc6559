// Answers of the knowledge bases and the Markdown they come in: parsing, merging the answers of
// several knowledge bases, exports, follow-up questions, page lists, and safe HTML.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import type { FederatedAnswer } from './types';

export interface AnswerSource {
	ref: string;
	profile: string;
	brain: string;
}

/** One knowledge base's part of a merged answer: what its wikilinks name lies in that base. */
export interface AnswerSection {
	profile: string;
	answer: string;
}

export interface AnswerTurn {
	question: string;
	answer: string;
	citations: string[];
	gaps: unknown[];
	sources?: AnswerSource[];
	/** For an answer of several knowledge bases: its sections, which make up `answer`. */
	sections?: AnswerSection[];
}

export interface PageRow {
	slug: string;
	title: string;
	type: unknown;
	updated_at: unknown;
	snippet?: string;
	tags: string[];
	origin: unknown;
}

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The value of the first of `fields` that the object holds with a value other than null. */
function firstPresent(object: JsonObject, fields: readonly string[]): unknown {
	for (const field of fields) {
		const value = object[field];
		if (value !== undefined && value !== null) return value;
	}
	return undefined;
}

function asText(value: unknown): string {
	return typeof value === 'string' ? value : JSON.stringify(value);
}

function parseJson(text: string): unknown {
	try {
		return JSON.parse(text);
	} catch {
		return undefined;
	}
}

// ---- Answers

const citationFields = ['title', 'slug', 'name', 'page', 'id'] as const;

export function normalizeCitations(value: unknown): string[] {
	if (!Array.isArray(value)) return [];
	const texts = value.map((item) => {
		if (typeof item === 'string') return item;
		if (!isObject(item)) return '';
		const field = firstPresent(item, citationFields);
		return field === undefined ? '' : String(field);
	});
	return [...new Set(texts.filter((text) => text !== ''))];
}

export function parseAnswer(text: string, question: string): AnswerTurn {
	const parsed = parseJson(text);
	if (!isObject(parsed)) return { question, answer: text, citations: [], gaps: [] };
	const answer = firstPresent(parsed, ['answer']);
	return {
		question,
		answer: answer === undefined ? text : asText(answer),
		citations: normalizeCitations(parsed.citations),
		gaps: Array.isArray(parsed.gaps) ? parsed.gaps : []
	};
}

/** One answer from the answers of several knowledge bases, a section per knowledge base. */
export function mergeFederated(
	entries: FederatedAnswer[],
	question: string,
	failureLabel: string
): AnswerTurn {
	const sections: AnswerSection[] = [];
	const sources: AnswerSource[] = [];
	const gaps: string[] = [];
	for (const entry of entries) {
		const section = (text: string) =>
			sections.push({ profile: entry.profile, answer: `### ${entry.name}\n\n${text}` });
		if (!entry.ok) {
			section(`*${failureLabel}: ${entry.error}*`);
			continue;
		}
		const parsed = parseAnswer(entry.answer, question);
		section(parsed.answer.trim());
		for (const ref of parsed.citations) {
			sources.push({ ref, profile: entry.profile, brain: entry.name });
		}
		for (const gap of parsed.gaps) gaps.push(`${entry.name}: ${String(gap)}`);
	}
	return {
		question,
		answer: sections.map((part) => part.answer).join('\n\n'),
		citations: sources.map((source) => source.ref),
		gaps,
		sources,
		sections
	};
}

export function answerToMarkdown(
	question: string,
	answer: string,
	sources: string[],
	locale: string
): string {
	const [q, a, s] =
		locale === 'en' ? ['Question', 'Answer', 'Sources'] : ['Frage', 'Antwort', 'Quellen'];
	const lines = [`## ${q}`, '', question.trim(), '', `## ${a}`, '', answer.trim()];
	if (sources.length > 0) lines.push('', `## ${s}`, '', ...sources.map((source) => `- ${source}`));
	return `${lines.join('\n')}\n`;
}

const followupWords = {
	en: {
		intro:
			'Prior conversation (use it only to resolve references in the new question like ' +
			'"it", "that", "they"):',
		question: '[Question]',
		answer: '[Answer]',
		next: '[New question]'
	},
	de: {
		intro:
			'Bisheriger Gesprächsverlauf (nutze ihn nur, um Bezüge in der neuen Frage wie ' +
			'"das", "dabei", "er" aufzulösen):',
		question: '[Frage]',
		answer: '[Antwort]',
		next: '[Neue Frage]'
	}
};

/** The question as sent: the new one, preceded by the last four turns when there are any. */
export function buildFollowupQuestion(
	turns: Pick<AnswerTurn, 'question' | 'answer'>[],
	question: string,
	locale: string
): string {
	if (turns.length === 0) return question;
	const words = locale === 'en' ? followupWords.en : followupWords.de;
	const earlier = turns.slice(-4).map((turn) => {
		// Cut in UTF-16 units: the backend reads a split surrogate pair as U+FFFD.
		const answer = turn.answer.slice(0, 800);
		return `${words.question} ${turn.question}\n${words.answer} ${answer}`;
	});
	return `${words.intro}\n${earlier.join('\n\n')}\n\n${words.next} ${question}`;
}

// ---- Page lists

function pageList(value: unknown): unknown[] {
	if (Array.isArray(value)) return value;
	if (!isObject(value)) return [];
	const list = firstPresent(value, ['pages', 'results', 'items']);
	return Array.isArray(list) ? list : [];
}

function snippetOf(text: string): string {
	return Array.from(text.replace(/\s+/g, ' ').trim()).slice(0, 220).join('');
}

export function normalizePages(value: unknown, withSnippets: boolean, origin: unknown): PageRow[] {
	const seen = new Set<string>();
	const rows: PageRow[] = [];
	for (const page of pageList(value)) {
		if (!isObject(page)) continue;
		const slugValue = firstPresent(page, ['slug', 'id']);
		const slug = slugValue === undefined ? '' : String(slugValue);
		if (slug === '' || seen.has(slug)) continue;
		seen.add(slug);
		const title = firstPresent(page, ['title', 'name']);
		const row: PageRow = {
			slug,
			title: title === undefined ? slug : String(title),
			type: page.type,
			updated_at: firstPresent(page, ['updated_at', 'updatedAt', 'modified_at', 'effective_date']),
			tags: Array.isArray(page.tags) ? page.tags.map(String) : [],
			origin
		};
		if (withSnippets && typeof page.chunk_text === 'string') row.snippet = snippetOf(page.chunk_text);
		rows.push(row);
	}
	return rows;
}

/** The pages of every knowledge base that answered; repeats are dropped per knowledge base. */
export function normalizeFederatedPages(
	entries: FederatedAnswer[],
	withSnippets: boolean
): PageRow[] {
	return entries.flatMap((entry) => {
		if (!entry.ok) return [];
		const parsed = parseJson(entry.answer);
		if (parsed === undefined) return [];
		return normalizePages(parsed, withSnippets, { profile: entry.profile, name: entry.name });
	});
}

// ---- Markdown

const markdown = new Marked({ gfm: true, breaks: false });

function escapeHtml(text: string): string {
	return text
		.replace(/&/g, '&amp;')
		.replace(/</g, '&lt;')
		.replace(/>/g, '&gt;')
		.replace(/"/g, '&quot;');
}

const wikilink = /\[\[([^\]|\r\n]+?)(?:\|([^\]\r\n]+?))?\]\]/g;

function replaceWikilinks(text: string, linkable: boolean): string {
	return text.replace(wikilink, (_, rawTarget: string, rawLabel: string | undefined) => {
		const target = escapeHtml(rawTarget.trim());
		const label = escapeHtml((rawLabel ?? rawTarget).trim());
		return linkable
			? `<a href="#" class="wikilink" data-wiki="${target}">${label}</a>`
			: `<span class="wikilink">${label}</span>`;
	});
}

// Elements and attributes that fetch something as soon as they are shown. An image is turned into
// a link instead (see keepImagesAtHome); the fallback content of the others stays.
const fetchingTags = ['audio', 'video', 'source', 'track', 'picture', 'image', 'feImage'];
const fetchingAttributes = ['srcset', 'poster', 'background', 'xlink:href'];

/**
 * Shown text calls out to no server by itself: an image address could carry what a document's
 * hidden instructions had a model put into it. Each image that is not inline data becomes its
 * alt text (else its address) as a link the user may open; no other element keeps a source.
 */
function keepImagesAtHome(fragment: DocumentFragment): void {
	for (const image of Array.from(fragment.querySelectorAll('img'))) {
		const source = (image.getAttribute('src') ?? '').trim();
		if (/^data:/i.test(source)) continue;
		const label = image.getAttribute('alt') || source;
		// Inside a link already (a linked image), the label is enough: links do not nest.
		if (source === '' || image.closest('a') !== null) {
			image.replaceWith(document.createTextNode(label));
			continue;
		}
		const link = document.createElement('a');
		link.setAttribute('href', source);
		link.setAttribute('title', source);
		link.textContent = label;
		image.replaceWith(link);
	}
	for (const element of Array.from(fragment.querySelectorAll('[src]'))) {
		if (element.tagName.toLowerCase() !== 'img') element.removeAttribute('src');
	}
}

/** Sanitised HTML of GitHub-flavoured Markdown whose wikilinks become links or marked spans. */
export function renderMarkdown(text: string, linkable = false): string {
	// Without a document there is no sanitiser, and unsanitised HTML is never handed out.
	if (!DOMPurify.isSupported) return '';
	const html = markdown.parse(replaceWikilinks(text, linkable), { async: false });
	// Rendered text comes from documents and engines, and a style rule of theirs would restyle the
	// whole window (hide its controls, lay a box over the page), so no styles pass.
	const fragment = DOMPurify.sanitize(html, {
		ADD_ATTR: ['data-wiki'],
		FORBID_TAGS: ['style', ...fetchingTags],
		FORBID_ATTR: ['style', ...fetchingAttributes],
		RETURN_DOM_FRAGMENT: true
	});
	if (!fragment) return '';
	keepImagesAtHome(fragment);
	const holder = document.createElement('div');
	holder.append(fragment);
	return holder.innerHTML;
}
