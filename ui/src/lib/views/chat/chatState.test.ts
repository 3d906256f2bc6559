import { describe, expect, it } from 'vitest';
import type { EngineEvent } from '$lib/types';
import {
	applyEngineEvent,
	attachedName,
	brainStatus,
	correctionText,
	openChat,
	questionText,
	targetName,
	type ChatItem,
	type ChatState,
	type ChatUpload
} from './chatState';

const turn = (seq: number, question: string, answer = `A${seq}`, pending = false): ChatItem => ({
	kind: 'turn',
	seq,
	question,
	answer,
	citations: [],
	target: 'team',
	pending,
	feedbackSent: false
});
const profiles = [{ id: 'team' }, { id: 'privat' }];
const upload = (seq: number, name: string): ChatUpload => ({ kind: 'upload', seq, name, status: 'pushing' });

describe('creating the view', () => {
	it('drops pending turns, keeps uploads and takes the remembered target once written', () => {
		const state: ChatState = {
			items: [turn(1, 'alt'), upload(2, 'a.pdf'), turn(3, 'offen', '', true)],
			profile: 'privat',
			seq: 3,
			initialized: true
		};
		expect(openChat(state, profiles, 'team')).toEqual({ items: [state.items[0], state.items[1]], seq: 3, target: 'privat' });
		expect(openChat({ ...state, initialized: false }, profiles, 'team').target).toBe('team');
	});

	it('gives a remembered target that the settings removed up for the default, once the profiles are known', () => {
		const state: ChatState = { items: [], profile: 'alt', seq: 0, initialized: true };
		expect(openChat(state, profiles, 'team').target).toBe('team');
		expect(openChat(state, [], 'team').target).toBe('alt');
	});
});

describe('the question text', () => {
	const prefix = 'Frisch angehängt (jetzt Teil deines Brains):';

	it('is the question alone at first', () => {
		expect(questionText([], 'Wer ist Anna?', 'de', [], prefix)).toBe('Wer ist Anna?');
	});

	it('puts freshly attached names in front, then the conversation without pending turns', () => {
		const items = [turn(1, 'Erste?', 'Eins.'), upload(2, 'x.pdf'), turn(3, 'offen', '', true)];
		expect(questionText(items, 'Und dann?', 'de-DE', ['Bericht Q3', 'Plan'], prefix)).toBe(
			`${prefix} Bericht Q3, Plan\n\n` +
				'Bisheriger Gesprächsverlauf (nutze ihn nur, um Bezüge in der neuen Frage wie "das", "dabei", "er" aufzulösen):\n' +
				'[Frage] Erste?\n[Antwort] Eins.\n\n[Neue Frage] Und dann?'
		);
	});

	it('uses the English preamble for every English locale', () => {
		expect(questionText([turn(1, 'Q?')], 'Next?', 'en', [], prefix)).toMatch(/^Prior conversation/);
		expect(questionText([turn(1, 'Q?')], 'Next?', 'fr', [], prefix)).toMatch(/^Bisheriger/);
	});
});

describe('a correction', () => {
	it('is Markdown with the question, the marked answer and the trimmed note', () => {
		const labels = {
			heading: 'Korrektur zu einer Brain-Antwort',
			question: 'Frage',
			answer: 'Als unzutreffend markierte Antwort',
			note: 'Korrektur / Ergänzung'
		};
		expect(correctionText(labels, 'Wann fliegt Anna?', 'Am Montag.\n\nGanz sicher.', '  Am Freitag. \n')).toBe(
			'# Korrektur zu einer Brain-Antwort\n\n' +
				'**Frage:** Wann fliegt Anna?\n\n' +
				'**Als unzutreffend markierte Antwort:**\nAm Montag.\n\nGanz sicher.\n\n' +
				'**Korrektur / Ergänzung:**\nAm Freitag.'
		);
	});
});

describe('engine events', () => {
	const setup = () => {
		const items: ChatItem[] = [upload(1, 'Bericht Q3.pdf'), upload(2, 'b.txt')];
		const sessions = new Map([
			[10, 1],
			[11, 2]
		]);
		const attached: string[] = [];
		const send = (event: Partial<EngineEvent>) =>
			applyEngineEvent(items, sessions, attached, event as EngineEvent);
		return { items, sessions, attached, send };
	};

	it('marks a pushed upload done, names it once for the next question, and ends with its session', () => {
		const { items, sessions, attached, send } = setup();
		expect(send({ event: 'pushed', session: 10, slug: 'bericht-q3' })).toBe(true);
		expect(send({ event: 'pushed', session: 10, slug: 'bericht-q3' })).toBe(true);
		expect(items[0]).toMatchObject({ status: 'done', slug: 'bericht-q3' });
		expect(attached).toEqual(['Bericht Q3']);
		send({ event: 'session_done', session: 10, aborted: false });
		expect(items[0].kind === 'upload' && items[0].status).toBe('done');
		expect(sessions.has(10)).toBe(false);
	});

	it.each([
		['a failure', [{ event: 'failed', session: 11, error: 'kaputt' }], 'failed', 'kaputt'],
		['an aborted session', [{ event: 'session_done', session: 11, aborted: true }], 'failed', 'abgebrochen'],
		['a session that ends without news', [{ event: 'session_done', session: 11, aborted: false }], 'done', undefined],
		[
			'a failure then the end',
			[
				{ event: 'failed', session: 11, error: 'kaputt' },
				{ event: 'session_done', session: 11, aborted: true }
			],
			'failed',
			'kaputt'
		]
	])('%s', (_, events, status, error) => {
		const { items, send } = setup();
		for (const event of events) send(event as Partial<EngineEvent>);
		const { status: shown, error: tooltip } = items[1] as ChatUpload;
		expect({ status: shown, error: tooltip }).toEqual({ status, error });
	});

	it('ignores events of other sessions and without session', () => {
		const { items, send } = setup();
		expect(send({ event: 'pushed', session: 99 })).toBe(false);
		expect(send({ event: 'pushed' })).toBe(false);
		expect(send({ event: 'progress', session: 10 })).toBe(false);
		expect(items.every((item) => item.kind === 'upload' && item.status === 'pushing')).toBe(true);
	});

	it('names a file without its last extension', () => {
		expect(attachedName('Bericht Q3.pdf')).toBe('Bericht Q3');
		expect(attachedName('archiv.tar.gz')).toBe('archiv.tar');
		expect(attachedName('.profile')).toBe('.profile');
		expect(attachedName('README')).toBe('README');
	});
});

describe('knowledge-base status', () => {
	it.each([
		[{ online: true, stats: { page_count: 4 } }, { online: true, pages: 4, empty: false }],
		[{ online: true, identity: { page_count: 0 } }, { online: true, pages: 0, empty: true }],
		[{ online: true, stats: { page_count: '3' }, identity: { page_count: 3 } }, { online: true, pages: 3, empty: false }],
		[{ online: false }, { online: false, pages: undefined, empty: false }],
		['kaputt', { online: false, pages: undefined, empty: false }]
	])('%j', (stats, status) => expect(brainStatus(stats)).toEqual(status));

	it('names the target', () => {
		const profiles = [{ id: 'team', name: 'Team' }, { id: 'leer', name: '' }];
		expect(targetName('__all__', profiles, 'Alle Brains (Verbund)')).toBe('Alle Brains (Verbund)');
		expect(targetName('team', profiles, '')).toBe('Team');
		expect(targetName('leer', profiles, '')).toBe('leer');
	});
});
