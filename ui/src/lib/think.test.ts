import { describe, expect, it } from 'vitest';
import {
	answerToMarkdown,
	buildFollowupQuestion,
	mergeFederated,
	normalizeCitations,
	normalizeFederatedPages,
	normalizePages,
	parseAnswer,
	renderMarkdown
} from './think';

describe('normalizeCitations', () => {
	it.each([
		['not a list', { title: 'a' }, []],
		['texts, objects and repeats', ['a', { slug: 'b' }, 'a', { x: 1 }], ['a', 'b']],
		['fields in their order', [{ id: 9, page: 'p', name: 'n' }, { slug: 's', title: 't' }], ['n', 't']],
		['a present empty title wins over the slug', [{ title: '', slug: 'b' }], []],
		['null fields are passed over', [{ title: null, slug: 'b' }], ['b']],
		['numbers become text', [{ id: 7 }], ['7']],
		['items that are neither', [3, null, ['a'], true], []]
	])('%s', (_, value, expected) => {
		expect(normalizeCitations(value)).toEqual(expected);
	});
});

describe('parseAnswer', () => {
	it.each([
		[
			'a JSON answer',
			'{"answer":"Ja","citations":["a",{"slug":"b"},"a",{"x":1}],"gaps":["g"]}',
			{ answer: 'Ja', citations: ['a', 'b'], gaps: ['g'] }
		],
		['a list', '[1,2]', { answer: '[1,2]', citations: [], gaps: [] }],
		['plain text', 'Hallo', { answer: 'Hallo', citations: [], gaps: [] }],
		['a JSON text', '"Hallo"', { answer: '"Hallo"', citations: [], gaps: [] }],
		['null', 'null', { answer: 'null', citations: [], gaps: [] }],
		['an object without answer', '{"gaps":"x"}', { answer: '{"gaps":"x"}', citations: [], gaps: [] }],
		['an answer of null', '{"answer":null}', { answer: '{"answer":null}', citations: [], gaps: [] }]
	])('%s', (_, text, expected) => {
		expect(parseAnswer(text, 'Frage?')).toEqual({ question: 'Frage?', ...expected });
	});
});

describe('mergeFederated', () => {
	it('gives one section per knowledge base, with sources, gaps and failures', () => {
		const turn = mergeFederated(
			[
				{
					profile: 'p1',
					name: 'Privat',
					ok: true,
					answer: '{"answer":"  Ja.  ","citations":["anna","bob"],"gaps":["Termine"]}',
					error: ''
				},
				{ profile: 'p2', name: 'Team', ok: false, answer: '', error: 'offline' },
				{ profile: 'p3', name: 'Archiv', ok: true, answer: 'Auch ja', error: '' }
			],
			'Wer?',
			'Fehlgeschlagen'
		);
		expect(turn).toEqual({
			question: 'Wer?',
			answer: '### Privat\n\nJa.\n\n### Team\n\n*Fehlgeschlagen: offline*\n\n### Archiv\n\nAuch ja',
			citations: ['anna', 'bob'],
			gaps: ['Privat: Termine'],
			sources: [
				{ ref: 'anna', profile: 'p1', brain: 'Privat' },
				{ ref: 'bob', profile: 'p1', brain: 'Privat' }
			],
			sections: [
				{ profile: 'p1', answer: '### Privat\n\nJa.' },
				{ profile: 'p2', answer: '### Team\n\n*Fehlgeschlagen: offline*' },
				{ profile: 'p3', answer: '### Archiv\n\nAuch ja' }
			]
		});
	});

	it('keeps a citation that two knowledge bases give', () => {
		const entry = (profile: string) => ({
			profile,
			name: profile,
			ok: true,
			answer: '{"answer":"x","citations":["same"]}',
			error: ''
		});
		expect(mergeFederated([entry('a'), entry('b')], 'q', 'f').citations).toEqual(['same', 'same']);
	});
});

describe('answerToMarkdown', () => {
	it.each([
		['de', ['q1'], '## Frage\n\nWas?\n\n## Antwort\n\nDas.\n\n## Quellen\n\n- q1\n'],
		['en', ['q1', 'q2'], '## Question\n\nWas?\n\n## Answer\n\nDas.\n\n## Sources\n\n- q1\n- q2\n'],
		['fr', [], '## Frage\n\nWas?\n\n## Antwort\n\nDas.\n']
	])('in %s with sources %j', (locale, sources, expected) => {
		expect(answerToMarkdown('  Was? ', '\nDas.\n', sources, locale)).toBe(expected);
	});
});

describe('buildFollowupQuestion', () => {
	const turns = Array.from({ length: 6 }, (_, i) => ({ question: `F${i}`, answer: `A${i}` }));

	it('sends the new question alone without earlier turns', () => {
		expect(buildFollowupQuestion([], 'Neu?', 'de')).toBe('Neu?');
	});

	it.each([
		[
			'de',
			'Bisheriger Gesprächsverlauf (nutze ihn nur, um Bezüge in der neuen Frage wie "das", "dabei", "er" aufzulösen):\n' +
				'[Frage] F2\n[Antwort] A2\n\n[Frage] F3\n[Antwort] A3\n\n[Frage] F4\n[Antwort] A4\n\n' +
				'[Frage] F5\n[Antwort] A5\n\n[Neue Frage] Neu?'
		],
		[
			'en',
			'Prior conversation (use it only to resolve references in the new question like "it", "that", "they"):\n' +
				'[Question] F2\n[Answer] A2\n\n[Question] F3\n[Answer] A3\n\n[Question] F4\n[Answer] A4\n\n' +
				'[Question] F5\n[Answer] A5\n\n[New question] Neu?'
		]
	])('carries only the last four of six turns (%s)', (locale, expected) => {
		expect(buildFollowupQuestion(turns, 'Neu?', locale)).toBe(expected);
	});

	it('cuts each answer to its first 800 characters', () => {
		const long = 'x'.repeat(800) + 'CUT';
		const text = buildFollowupQuestion([{ question: 'q', answer: long }], 'n', 'de');
		expect(text).toContain(`[Antwort] ${'x'.repeat(800)}\n\n[Neue Frage] n`);
		expect(text).not.toContain('CUT');
	});
});

describe('normalizePages', () => {
	const origin = { profile: 'p', name: 'P' };

	it.each([
		['a list under "results"', { results: [{ id: 'x' }, { slug: 'x', title: 'Y' }] }, [['x', 'x']]],
		['"pages" before "results"', { pages: [{ slug: 'a' }], results: [{ slug: 'b' }] }, [['a', 'a']]],
		['a null "pages" passes on to "items"', { pages: null, items: [{ slug: 'c' }] }, [['c', 'c']]],
		['a bare list, title from "name"', [{ slug: 'd', name: 'Dee' }], [['d', 'Dee']]],
		['an object without a list', { pages: 'x' }, []],
		['something else', 'x', []],
		['pages without a slug', [{ title: 'no slug' }, { slug: '' }, 5], []],
		['a numeric id', [{ id: 12 }], [['12', '12']]]
	])('%s', (_, value, expected) => {
		const rows = normalizePages(value, false, origin);
		expect(rows.map((row) => [row.slug, row.title])).toEqual(expected);
	});

	it('takes every field of a page', () => {
		const [row] = normalizePages(
			[
				{
					slug: 's',
					title: 'T',
					type: 'person',
					updatedAt: '2024-05-01',
					modified_at: 'later',
					chunk_text: '  a\n\n b\tc  ',
					tags: ['x', 3]
				}
			],
			true,
			origin
		);
		expect(row).toEqual({
			slug: 's',
			title: 'T',
			type: 'person',
			updated_at: '2024-05-01',
			snippet: 'a b c',
			tags: ['x', '3'],
			origin
		});
	});

	it.each([
		['not asked for', false, { chunk_text: 'text' }, undefined],
		['not a text', true, { chunk_text: 5 }, undefined],
		['long', true, { chunk_text: `${'é'.repeat(230)}` }, 'é'.repeat(220)]
	])('gives a snippet only when asked for and a text: %s', (_, withSnippets, page, snippet) => {
		const [row] = normalizePages([{ slug: 's', ...page }], withSnippets, origin);
		expect(row.snippet).toBe(snippet);
		expect('snippet' in row).toBe(snippet !== undefined);
	});

	it('keeps the same slug once per knowledge base across a fan-out', () => {
		const rows = normalizeFederatedPages(
			[
				{ profile: 'a', name: 'A', ok: true, answer: '[{"slug":"x"},{"slug":"x"}]', error: '' },
				{ profile: 'b', name: 'B', ok: true, answer: '{"pages":[{"slug":"x"}]}', error: '' },
				{ profile: 'c', name: 'C', ok: false, answer: '[{"slug":"y"}]', error: 'down' },
				{ profile: 'd', name: 'D', ok: true, answer: 'not json', error: '' }
			],
			false
		);
		expect(rows.map((row) => [row.slug, row.origin])).toEqual([
			['x', { profile: 'a', name: 'A' }],
			['x', { profile: 'b', name: 'B' }]
		]);
	});
});

describe('renderMarkdown', () => {
	const dom = (html: string) => {
		const div = document.createElement('div');
		div.innerHTML = html;
		return div;
	};

	it.each([
		['a target and label, linkable', '[[Anna Beispiel|Anna]]', true, 'a', 'Anna Beispiel', 'Anna'],
		['a target and label, not linkable', '[[Anna Beispiel|Anna]]', false, 'span', null, 'Anna'],
		['markup in the target stays text', '[[ a<b ]]', true, 'a', 'a<b', 'a<b'],
		['quotes in the target stay in the attribute', '[[say "hi"]]', true, 'a', 'say "hi"', 'say "hi"'],
		['a target of spaces', '[[   ]]', true, 'a', '', ''],
		['a label with a bar', '[[t|a|b]]', true, 'a', 't', 'a|b']
	])('wikilink: %s', (_, text, linkable, tag, target, label) => {
		const link = dom(renderMarkdown(text, linkable)).querySelector('.wikilink') as HTMLElement;
		expect(link.tagName.toLowerCase()).toBe(tag);
		expect(link.getAttribute('data-wiki')).toBe(target);
		expect(link.textContent).toBe(label);
		if (tag === 'a') expect(link.getAttribute('href')).toBe('#');
	});

	it.each(['[[]]', '[[|x]]', '[[a\nb]]', '[[a|b\nc]]'])('leaves %j as text', (text) => {
		const html = dom(renderMarkdown(text, true));
		expect(html.querySelector('.wikilink')).toBeNull();
		expect(html.textContent?.replace(/\s+/g, ' ').trim()).toBe(text.replace(/\s+/g, ' '));
	});

	it('renders GitHub-flavoured Markdown without turning single line breaks into breaks', () => {
		const html = dom(renderMarkdown('a\nb\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n~~old~~ https://example.com'));
		expect(html.querySelector('br')).toBeNull();
		expect(html.querySelectorAll('td')).toHaveLength(2);
		expect(html.querySelector('del')?.textContent).toBe('old');
		expect(html.querySelector('a')?.getAttribute('href')).toBe('https://example.com');
	});

	it.each([
		['inline code', '`<b>x</b>`', 'code', '<b>x</b>'],
		['a code block', '```\n<script>alert(1)</script>\n```', 'pre code', '<script>alert(1)</script>\n']
	])('shows markup in %s as text', (_, text, selector, shown) => {
		const html = dom(renderMarkdown(text));
		expect(html.querySelector(selector)?.textContent).toBe(shown);
		expect(html.querySelector('script, b')).toBeNull();
	});

	it.each([
		['a script element', '<script>window.hit = 1</script>ok', 'script'],
		['an event attribute', '<img src="x.png" onerror="window.hit = 1">', '[onerror]'],
		['a javascript: link', '[x](javascript:alert(1))', 'a[href^="javascript"]'],
		['an iframe', '<iframe src="https://example.com"></iframe>', 'iframe'],
		['a style element', '<style>body { display: none }</style>\n\nok', 'style'],
		['a style element inside a block', '<div><style>* { opacity: 0 }</style>ok</div>', 'style'],
		['a style attribute', '<div style="position: fixed; inset: 0">ok</div>', '[style]'],
		['a style attribute on a wikilink', '<a class="wikilink" data-wiki="x" style="display: none">x</a>', '[style]']
	])('removes %s', (_, text, selector) => {
		expect(dom(renderMarkdown(text)).querySelector(selector)).toBeNull();
	});

	// Shown text fetches nothing by itself: an image address can carry whatever a document's hidden
	// instructions had a model put into it.
	it.each([
		['an image', '![Diagramm](https://e.example/x.png?d=geheim)', [['https://e.example/x.png?d=geheim', 'Diagramm']]],
		['an image without alt text', '![](https://e.example/y.png)', [['https://e.example/y.png', 'https://e.example/y.png']]],
		['an image in raw HTML', '<img src="https://e.example/z.png" alt="Z" width="1">', [['https://e.example/z.png', 'Z']]],
		['a linked image', '[![Logo](https://e.example/l.png)](https://e.example/)', [['https://e.example/', 'Logo']]],
		['an image over plain http', '![Alt](http://e.example/h.png)', [['http://e.example/h.png', 'Alt']]],
		['an image of a picture element', '<picture><source srcset="https://e.example/s.png"><img src="https://e.example/i.png" alt="I"></picture>', [['https://e.example/i.png', 'I']]],
		['a video with a poster', '<video src="https://e.example/v.mp4" poster="https://e.example/p.png">Film</video>', []],
		['an audio track', '<audio src="https://e.example/a.mp3"><track src="https://e.example/t.vtt">Ton</audio>', []],
		['a table background', '<table background="https://e.example/bg.png"><tr><td>x</td></tr></table>', []],
		['an image button', '<input type="image" src="https://e.example/b.png">', []],
		['an SVG image', '<svg><image href="https://e.example/s.png"></image><feImage href="https://e.example/f.png"></feImage></svg>', []]
	])('loads nothing from outside: %s', (_, text, links) => {
		const html = dom(renderMarkdown(text));
		expect(html.querySelector('img, picture, source, video, audio, track, image, feimage')).toBeNull();
		expect(html.querySelector('[src], [srcset], [poster], [background]')).toBeNull();
		const anchors = Array.from(html.querySelectorAll('a')).map((a) => [a.getAttribute('href'), a.textContent]);
		expect(anchors).toEqual(links);
	});

	it('shows an image given as inline data', () => {
		const source = 'data:image/png;base64,iVBORw0KGgo=';
		const image = dom(renderMarkdown(`<img src="${source}" srcset="https://e.example/2x.png 2x" alt="Punkt">`)).querySelector('img');
		expect(image?.getAttribute('src')).toBe(source);
		expect(image?.hasAttribute('srcset')).toBe(false);
	});

	it('keeps data-wiki on raw HTML while sanitising it', () => {
		const html = dom(renderMarkdown('<a class="wikilink" data-wiki="x" onclick="bad()">x</a>'));
		const anchor = html.querySelector('a') as HTMLElement;
		expect(anchor.getAttribute('data-wiki')).toBe('x');
		expect(anchor.hasAttribute('onclick')).toBe(false);
	});
});
