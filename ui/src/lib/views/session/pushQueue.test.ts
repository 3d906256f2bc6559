import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import type { EngineEvent, HistoryRow } from '$lib/types';
import { decisionFor, PushQueue } from './pushQueue.svelte';

vi.mock('$lib/commands', () => ({
	startSession: vi.fn(),
	confirmDecision: vi.fn(async () => null),
	cancelSession: vi.fn(async () => null),
	cancelQueuedFiles: vi.fn(async () => null),
	retryPush: vi.fn()
}));

const mocked = vi.mocked(commands);

const flush = async () => {
	for (let i = 0; i < 10; i++) await Promise.resolve();
};

const preview = (session: number, file: string, extra: Partial<EngineEvent> = {}): EngineEvent => ({
	event: 'preview_ready',
	session,
	file,
	content: `Inhalt von ${file}`,
	detected_type: 'person',
	entity_name: 'Anna',
	detected_priority: true,
	...extra
});

let queue: PushQueue;

beforeEach(() => {
	let next = 1;
	mocked.startSession.mockImplementation(async () => next++);
	queue = new PushQueue({ onEnqueued: () => {}, onHistoryChanged: () => {} });
	queue.setAutoPush({ enabled: false, seconds: 60 });
});

afterEach(() => {
	queue.dispose();
	vi.resetAllMocks();
	vi.useRealTimers();
});

const statuses = () => queue.items.map((item) => item.status);

describe('events without a session', () => {
	it.each([
		['no session', {}],
		['a null session', { session: null }],
		['a session given as text', { session: '1' }]
	])('reach no item: %s', async (_, session) => {
		let answer!: (id: number) => void;
		mocked.startSession.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
		queue.enqueue(['/in/a.pdf', '/in/b.pdf']);
		// A shared text's outcome, while the first start has not answered.
		queue.handleEngineEvent({ event: 'pushed', chars: 12, ...session } as unknown as EngineEvent);
		queue.handleEngineEvent({ event: 'session_done', ...session } as unknown as EngineEvent);
		answer(1);
		await flush();
		expect(statuses()).toEqual(['extrahiert', 'beauftragt']);
		queue.handleEngineEvent(preview(1, '/in/a.pdf'));
		queue.handleEngineEvent({ event: 'pushed', ...session } as unknown as EngineEvent);
		await flush();
		expect(statuses()).toEqual(['vorschau', 'extrahiert']);
		expect(mocked.startSession.mock.calls).toEqual([[['/in/a.pdf']], [['/in/b.pdf']]]);
	});
});

describe('a new preview', () => {
	const fresh = decisionFor(undefined);
	const decidedFields = () => {
		Object.assign(queue.decision, {
			context: 'für die erste Datei',
			edited: 'bearbeiteter Text der ersten Datei',
			pushType: 'deal',
			entityName: 'Firma A',
			priority: true,
			gbrainProfile: 'team'
		});
	};

	it('sets every decision field from the preview', () => {
		decidedFields();
		queue.newPreview(preview(2, '/in/b.pdf', { detected_type: 'company', entity_name: 'B GmbH' }));
		expect({ ...queue.decision }).toEqual({
			...fresh,
			pushType: 'company',
			entityName: 'B GmbH',
			priority: true
		});
		queue.newPreview(preview(3, '/in/c.pdf', { detected_type: '', entity_name: undefined, detected_priority: undefined }));
		expect({ ...queue.decision }).toEqual(fresh);
	});

	it('never pushes the text edited for a file that went away as the next one', async () => {
		queue.enqueue(['/in/a.pdf', '/in/b.pdf']);
		await flush();
		queue.handleEngineEvent(preview(1, '/in/a.pdf'));
		await flush();
		queue.handleEngineEvent(preview(2, '/in/b.pdf', { detected_type: 'note' }));
		decidedFields();
		// The first file's session ends without a decision (the engine failed it).
		queue.handleEngineEvent({ event: 'failed', session: 1, error: 'kaputt' });
		expect(queue.previewItem?.file).toBe('/in/b.pdf');
		queue.decide('push');
		expect(mocked.confirmDecision.mock.calls).toEqual([
			[2, 'push', undefined, undefined, 'note', undefined, true, undefined]
		]);
	});

	it('keeps a context typed while the engine extracts, for the preview it waits for', async () => {
		queue.enqueue(['/in/a.pdf']);
		await flush();
		queue.decision.context = 'von der Messe';
		queue.handleEngineEvent(preview(1, '/in/a.pdf'));
		expect(queue.decision.context).toBe('von der Messe');
		queue.decide('push');
		expect(mocked.confirmDecision.mock.calls[0][2]).toBe('von der Messe');
	});

	it('keeps a context typed after the decision, while the decided file still shows', async () => {
		queue.enqueue(['/in/a.pdf', '/in/b.pdf']);
		await flush();
		queue.handleEngineEvent(preview(1, '/in/a.pdf'));
		await flush();
		queue.handleEngineEvent(preview(2, '/in/b.pdf'));
		queue.decide('skip');
		queue.decision.context = 'für b';
		queue.handleEngineEvent({ event: 'skipped', session: 1 });
		expect(queue.previewItem?.file).toBe('/in/b.pdf');
		expect(queue.decision.context).toBe('für b');
	});
});

describe('a push into a base that is no longer configured', () => {
	const refused = 'Brain-Profil nicht gefunden: weg';
	const byUser = (): void => queue.decide('push');
	const byCountdown = (): void => {
		vi.advanceTimersByTime(5000);
	};

	async function showing(sessionBase: string) {
		vi.useFakeTimers();
		queue.setAutoPush({ enabled: true, seconds: 5 });
		queue.enqueue(['/in/a.pdf']);
		await flush();
		queue.handleEngineEvent(preview(1, '/in/a.pdf', { gbrain: sessionBase }));
	}

	// An empty choice is the session's own base, which settings removed while the preview waited.
	it.each([
		['chosen, pushed by the user', 'weg', byUser],
		['chosen, pushed by the countdown', 'weg', byCountdown],
		['the session’s own, pushed by the user', '', byUser],
		['the session’s own, pushed by the countdown', '', byCountdown]
	])('%s: the preview keeps waiting, says why and takes another decision', async (_, choice, push) => {
		mocked.confirmDecision.mockRejectedValueOnce(refused);
		await showing(choice === '' ? 'weg' : 'privat');
		queue.decision.gbrainProfile = choice;
		push();
		await flush();
		expect(queue.refusal).toBe(refused);
		expect(statuses()).toEqual(['vorschau']);
		queue.decision.gbrainProfile = 'team';
		queue.decide('push');
		await flush();
		expect(queue.refusal).toBeNull();
		expect(mocked.confirmDecision.mock.calls.map((call) => call[7])).toEqual([choice || undefined, 'team']);
	});

	it.each([
		['another error of the session’s own base', 'weg', '', 'Zeitüberschreitung'],
		['the refusal of a base that is not the session’s', 'privat', '', refused],
		['another error of a chosen base', 'privat', 'weg', 'Session nicht (mehr) aktiv']
	])('leaves %s to the engine’s events', async (_, sessionBase, choice, error) => {
		mocked.confirmDecision.mockRejectedValueOnce(error);
		await showing(sessionBase);
		queue.decision.gbrainProfile = choice;
		queue.decide('push');
		await flush();
		expect(queue.refusal).toBeNull();
		queue.decide('push');
		expect(mocked.confirmDecision).toHaveBeenCalledTimes(1);
	});
});

describe('a record sent again as a new capture', () => {
	const record = (extra: Partial<HistoryRow>): HistoryRow => ({
		id: 4,
		status: 'failed',
		ts: 0,
		file: '/in/a.pdf',
		has_retry: false,
		...extra
	});

	async function resent(row: HistoryRow) {
		await queue.retry(row);
		await flush();
		queue.handleEngineEvent(preview(1, '/in/a.pdf', { gbrain: 'privat' }));
		queue.decide('push');
		await flush();
	}

	it.each([
		['without retry data', record({ gbrain: 'team' }), undefined, 'team'],
		['answered with retry_unavailable', record({ gbrain: 'team', has_retry: true }), 'retry_unavailable', 'team'],
		['of the default base', record({ gbrain: '' }), undefined, undefined],
		['of a record that names no base', record({}), undefined, undefined]
	])('is pushed into the record’s base: %s', async (_, row, retryAnswer, base) => {
		if (retryAnswer) mocked.retryPush.mockRejectedValueOnce(retryAnswer);
		await resent(row);
		expect(mocked.startSession.mock.calls).toEqual([[['/in/a.pdf']]]);
		expect(mocked.confirmDecision.mock.calls.map((call) => call[7])).toEqual([base]);
	});

	it('is refused, not pushed into the default, when the record’s base was removed', async () => {
		const refused = 'Brain-Profil nicht gefunden: weg';
		mocked.confirmDecision.mockRejectedValueOnce(refused);
		await resent(record({ gbrain: 'weg' }));
		expect(queue.refusal).toBe(refused);
		expect(statuses()).toEqual(['vorschau']);
	});
});

describe('one decision per preview', () => {
	async function counting() {
		vi.useFakeTimers();
		queue.setAutoPush({ enabled: true, seconds: 5 });
		queue.enqueue(['/in/a.pdf']);
		await flush();
		queue.handleEngineEvent(preview(1, '/in/a.pdf'));
	}

	it('stops the countdown when the user decides, so it never confirms a second time', async () => {
		await counting();
		vi.advanceTimersByTime(2000);
		queue.decide('skip');
		expect(queue.autoPushIn).toBeNull();
		vi.advanceTimersByTime(10000);
		queue.decide('push');
		expect(mocked.confirmDecision.mock.calls).toEqual([[1, 'skip']]);
	});

	it('takes no decision after the countdown has pushed', async () => {
		await counting();
		vi.advanceTimersByTime(5000);
		queue.decide('skip');
		expect(mocked.confirmDecision).toHaveBeenCalledTimes(1);
		expect(mocked.confirmDecision.mock.calls[0][1]).toBe('push');
	});
});

describe('files an earlier run handed over, cancelled in the queue', () => {
	// One in extraction, two queued behind it, and a file the user dropped.
	async function queued() {
		queue.enqueueFiles([
			{ path: '/w/Importiert/a.pdf', from_link: false, confirm: true },
			{ path: '/w/Importiert/b.pdf', from_link: false, confirm: true },
			{ path: '/w/Importiert/c.pdf', from_link: false, confirm: true }
		]);
		queue.enqueue(['/in/d.pdf']);
		await flush();
	}

	it.each([
		['by a file’s ✕', (q: PushQueue) => q.cancelQueued('/w/Importiert/b.pdf'), [['/w/Importiert/b.pdf']]],
		['a dropped file by its ✕', (q: PushQueue) => q.cancelQueued('/in/d.pdf'), []],
		[
			'all at once',
			(q: PushQueue) => q.cancelAll(),
			[['/w/Importiert/a.pdf', '/w/Importiert/b.pdf', '/w/Importiert/c.pdf']]
		]
	])('are forgotten by the backend: %s', async (_, cancel, forgotten) => {
		await queued();
		cancel(queue);
		expect(mocked.cancelQueuedFiles.mock.calls).toEqual(forgotten.map((files) => [files]));
	});
});
