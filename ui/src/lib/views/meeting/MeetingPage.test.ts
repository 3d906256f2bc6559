import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform, translate } from '$lib/i18n';
import { settle } from '$lib/pages.fixture';
import { DRAFT_KEY, parseParticipants } from './meeting';
import MeetingPage from './MeetingPage.svelte';

vi.mock('$lib/commands', () => ({
	analyzeClipboardImage: vi.fn(),
	brainThink: vi.fn(),
	currentCalendarEvent: vi.fn(),
	finalizeMeeting: vi.fn(),
	getSettings: vi.fn(),
	hideWindow: vi.fn(async () => {}),
	installTranscription: vi.fn(),
	listenFileDrop: vi.fn(),
	listenMeetingPrefill: vi.fn(),
	listenTranscribeProgress: vi.fn(),
	pickFiles: vi.fn(),
	pushMeetingAttachment: vi.fn(),
	startTranscription: vi.fn(),
	stopTranscription: vi.fn(),
	transcribeChunk: vi.fn(),
	transcribeStatus: vi.fn(),
	openUrl: vi.fn()
}));

// The microphone is out of reach here: a recorder whose chunks the test hands over itself.
// `open` says whether it holds the microphone; `microphone` lets a test hold its start.
const recorders: { callbacks: Record<string, (...args: never[]) => void>; open: boolean }[] = [];
let finalChunk: string | null = null;
let microphone: Promise<void> = Promise.resolve();
vi.mock('./recorder', () => ({
	MeetingRecorder: class {
		callbacks: Record<string, (...args: unknown[]) => void>;
		open = false;
		constructor(callbacks: Record<string, (...args: unknown[]) => void>) {
			this.callbacks = callbacks;
			recorders.push(this as never);
		}
		async start() {
			await microphone;
			this.open = true;
		}
		stop() {
			if (finalChunk !== null) this.callbacks.onChunk(finalChunk, 1);
			this.open = false;
		}
	}
}));

const mocked = vi.mocked(commands);
const configured = (...ids: string[]) => ids.map((id) => ({ id, name: id, url: '' }));
const bases = configured('work', 'team', 'privat');
const de = (key: string, values?: Record<string, string | number>) => translate('de', key, values);
let prefill: (payload: { title: string; participants: string[] }) => void;
let drop: (paths: string[]) => void;

function deferred<T>() {
	let resolve!: (value: T) => void;
	let reject!: (reason: unknown) => void;
	const promise = new Promise<T>((ok, fail) => {
		resolve = ok;
		reject = fail;
	});
	return { promise, resolve, reject };
}

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
	localStorage.clear();
	recorders.length = 0;
	finalChunk = null;
	microphone = Promise.resolve();
	mocked.getSettings.mockResolvedValue({ language: 'de', default_gbrain: 'work', gbrain_profiles: bases });
	mocked.transcribeStatus.mockResolvedValue({ binary: true, model: true, running: false });
	mocked.currentCalendarEvent.mockResolvedValue(null);
	mocked.startTranscription.mockResolvedValue(null);
	mocked.stopTranscription.mockResolvedValue(null);
	mocked.hideWindow.mockResolvedValue();
	mocked.listenMeetingPrefill.mockImplementation(async (callback) => {
		prefill = callback;
		return () => {};
	});
	mocked.listenTranscribeProgress.mockResolvedValue(() => {});
	mocked.listenFileDrop.mockImplementation(async (handlers) => {
		drop = handlers.drop;
		return () => {};
	});
});

afterEach(() => {
	vi.useRealTimers();
	vi.resetAllMocks();
});

function storeDraft(draft: Record<string, unknown>) {
	localStorage.setItem(DRAFT_KEY, JSON.stringify(draft));
}

const storedDraft = () => JSON.parse(localStorage.getItem(DRAFT_KEY) ?? 'null');

async function mountPage() {
	const view = render(MeetingPage);
	await settle();
	const notes = view.container.querySelector('textarea.notes') as HTMLTextAreaElement;
	const title = screen.getByRole('textbox', { name: de('meeting.titlePlaceholder') }) as HTMLInputElement;
	const participants = screen.getByRole('textbox', { name: de('meeting.participantsPlaceholder') });
	const finishButton = () => screen.getByRole('button', { name: de('meeting.finish') }) as HTMLButtonElement;
	return { ...view, notes, title, participants, finishButton };
}

function paste(field: Element, file: File | null) {
	const event = new Event('paste', { bubbles: true, cancelable: true });
	const items = file ? [{ kind: 'file', type: file.type, getAsFile: () => file }] : [];
	Object.defineProperty(event, 'clipboardData', { value: { items } });
	field.dispatchEvent(event);
	return event;
}

const image = (bytes: number[]) => new File([new Uint8Array(bytes)], 'shot.png', { type: 'image/png' });
const ctrlEnter = () => fireEvent.keyDown(window, { key: 'Enter', ctrlKey: true });

describe('participants', () => {
	it.each([
		['Anna, Ben; Anna\nCarla', ['Anna', 'Ben', 'Carla']],
		['anna, Anna', ['anna', 'Anna']],
		[' ,;\n\n ', []],
		['  Ben  ;;Carla,', ['Ben', 'Carla']]
	])('%j gives %j', (text, names) => {
		expect(parseParticipants(text)).toEqual(names);
	});

	it('the hint counts them and they go into the preparation question', async () => {
		mocked.brainThink.mockResolvedValue('{"answer":"Kennt Anna.","citations":["anna"],"gaps":["Budget?"]}');
		const { participants, title } = await mountPage();
		await fireEvent.input(title, { target: { value: 'Sync ' } });
		await fireEvent.input(participants, { target: { value: 'Anna, Ben; Anna\nCarla' } });
		expect(screen.getByText(new RegExp(de('meeting.participantsHint', { n: 3 })))).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.prep.button') }));
		await settle();
		expect(mocked.brainThink).toHaveBeenCalledWith(
			'work',
			de('meeting.prep.question', {
				title: 'Sync',
				participantsClause: de('meeting.prep.participantsClause', { who: 'Anna, Ben, Carla' })
			})
		);
		expect(screen.getByText('Kennt Anna.')).toBeTruthy();
		expect(screen.getByText('anna')).toBeTruthy();
		expect(screen.getByText('Budget?')).toBeTruthy();
	});
});

describe('start-up', () => {
	it('restores the draft; ids 3 and 7 make the next screenshot number 8', async () => {
		storeDraft({
			title: 'Alt',
			participantsText: '',
			notes: 'Notiz',
			attachments: [
				{ id: 3, name: 'a.pdf', path: '/a.pdf', status: 'ok', slug: 'a' },
				{ id: 7, name: 'b.pdf', path: '/b.pdf', status: 'error', error: 'x' }
			],
			startedAt: '2026-01-01T10:00:00.000Z',
			transcript: 5
		});
		mocked.analyzeClipboardImage.mockReturnValue(new Promise(() => {}));
		const { notes, title } = await mountPage();
		expect(title.value).toBe('Alt');
		expect(screen.getByText('a.pdf')).toBeTruthy();
		paste(notes, image([1]));
		await settle();
		expect(notes.value).toMatch(/#8⟧/);
		// A draft with notes keeps its title and never asks the calendar.
		expect(mocked.currentCalendarEvent).not.toHaveBeenCalled();
		expect(storedDraft().transcript).toBe('');
		expect(storedDraft().startedAt).toBe('2026-01-01T10:00:00.000Z');
	});

	it.each([
		['a title only', { title: 'Eigener Titel' }, 'Weekly', 'Anna, Ben'],
		['nothing', null, 'Weekly', 'Anna, Ben'],
		['participants', { participantsText: 'Carla' }, 'Termin', 'Carla']
	])('a draft with %s: the running event %s', async (_name, draft, title, who) => {
		if (draft) storeDraft(draft);
		mocked.currentCalendarEvent.mockResolvedValue({ title: 'Weekly', participants: ['Anna', 'Ben'] });
		const page = await mountPage();
		expect(page.title.value.startsWith(title)).toBe(true);
		expect((page.participants as HTMLTextAreaElement).value).toBe(who);
		expect(document.activeElement).toBe(page.notes);
	});

	it('an empty title becomes the dated default; unreadable settings, status and calendar are ignored', async () => {
		mocked.getSettings.mockRejectedValue('kaputt');
		mocked.transcribeStatus.mockRejectedValue('kaputt');
		mocked.currentCalendarEvent.mockRejectedValue('kaputt');
		const { title } = await mountPage();
		expect(title.value).toMatch(/^Termin \d\d\.\d\d\.\d{4}$/);
		expect(screen.queryByRole('region', { name: de('meeting.rec.title') })).toBeNull();
	});

	it('a prefill event replaces title and participants; the subscriptions end with the page', async () => {
		const ended = vi.fn();
		mocked.listenFileDrop.mockResolvedValue(ended);
		const { title, participants, unmount } = await mountPage();
		prefill({ title: 'Board', participants: ['Dora', 'Emil'] });
		await settle();
		expect(title.value).toBe('Board');
		expect((participants as HTMLTextAreaElement).value).toBe('Dora, Emil');
		prefill({ title: '', participants: [] });
		await settle();
		expect(title.value).toBe('Board');
		expect(storedDraft().title).toBe('Board');
		unmount();
		expect(ended).toHaveBeenCalled();
	});
});

describe('recording', () => {
	async function recording() {
		const page = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` }));
		await settle();
		const recorder = recorders[0];
		return { ...page, chunk: (b64: string) => recorder.callbacks.onChunk(b64 as never, 1 as never) };
	}

	it('transcribes chunks one after the other, in order; an error does not stop the queue', async () => {
		const answers = [deferred<string>(), deferred<string>(), deferred<string>()];
		let call = 0;
		mocked.transcribeChunk.mockImplementation(() => answers[call++].promise);
		const { chunk } = await recording();
		chunk('A');
		chunk('B');
		chunk('C');
		await settle();
		expect(mocked.transcribeChunk).toHaveBeenCalledTimes(1);
		expect(mocked.transcribeChunk).toHaveBeenCalledWith('A', 'de');
		expect(screen.getByText(de('meeting.rec.pending', { n: 3 }))).toBeTruthy();
		answers[0].resolve(' eins ');
		await settle();
		expect(mocked.transcribeChunk).toHaveBeenCalledTimes(2);
		answers[1].reject('Server weg');
		await settle();
		answers[2].resolve('drei');
		await settle();
		const transcript = screen.getByRole('textbox', { name: de('meeting.rec.placeholder') }) as HTMLTextAreaElement;
		expect(transcript.value).toBe('eins drei');
		expect(screen.getByText('Server weg')).toBeTruthy();
		expect(mocked.transcribeChunk.mock.calls.map((c) => c[0])).toEqual(['A', 'B', 'C']);
	});

	it('an empty answer warns; too quiet warns; text clears the warning', async () => {
		mocked.transcribeChunk.mockResolvedValueOnce('').mockResolvedValueOnce('Hallo');
		const { chunk } = await recording();
		chunk('A');
		await settle();
		expect(screen.getByText(de('meeting.rec.emptyHint'))).toBeTruthy();
		recorders[0].callbacks.onDiscard(8 as never);
		await settle();
		expect(screen.getByText(de('meeting.rec.tooQuiet'))).toBeTruthy();
		chunk('B');
		await settle();
		expect(screen.queryByText(de('meeting.rec.tooQuiet'))).toBeNull();
	});

	it('no chunk within 10 s warns of no signal', async () => {
		vi.useFakeTimers();
		await recording();
		await vi.advanceTimersByTimeAsync(9999);
		expect(screen.queryByText(de('meeting.rec.noSignal'))).toBeNull();
		await vi.advanceTimersByTimeAsync(1);
		expect(screen.getByText(de('meeting.rec.noSignal'))).toBeTruthy();
	});

	it('a server that cannot start shows its error and reads the status again', async () => {
		mocked.startTranscription.mockRejectedValue('Modell fehlt');
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` }));
		await settle();
		expect(screen.getByText('Modell fehlt')).toBeTruthy();
		expect(mocked.transcribeStatus).toHaveBeenCalledTimes(2);
		expect(recorders).toHaveLength(0);
		expect(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` })).toBeTruthy();
	});

	it('a microphone that cannot start says in the page’s language what to check', async () => {
		microphone = Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
		microphone.catch(() => {});
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` }));
		await settle();
		expect(screen.getByRole('alert').textContent).toBe(de('meeting.rec.micFailed'));
		expect(screen.queryByText(/NotFoundError|Requested device/)).toBeNull();
	});

	it('a missing model offers the download, with its progress', async () => {
		mocked.transcribeStatus.mockResolvedValueOnce({ binary: false, model: false, running: false });
		mocked.transcribeStatus.mockResolvedValueOnce({ binary: true, model: true, running: false });
		let progress!: (p: { phase: string; pct: number; note: string }) => void;
		mocked.listenTranscribeProgress.mockImplementation(async (callback) => {
			progress = callback;
			return () => {};
		});
		const done = deferred<null>();
		mocked.installTranscription.mockReturnValue(done.promise);
		await mountPage();
		expect(screen.getByText(de('meeting.rec.setupHint'))).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.rec.install') }));
		expect(screen.getByText(`${de('meeting.rec.installing')} · 0 %`)).toBeTruthy();
		progress({ phase: 'model', pct: 42, note: 'Modell' });
		await settle();
		expect(screen.getByText('Modell · 42 %')).toBeTruthy();
		done.resolve(null);
		await settle();
		expect(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` })).toBeTruthy();
	});
});

describe('screenshots', () => {
	it('two quick pastes get their own numbers and their own results; failures say so', async () => {
		const first = deferred<string>();
		const second = deferred<string>();
		mocked.analyzeClipboardImage.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
		const { notes, finishButton } = await mountPage();
		await fireEvent.input(notes, { target: { value: 'Anfang' } });
		notes.setSelectionRange(6, 6);
		const event = paste(notes, image([137, 80]));
		expect(event.defaultPrevented).toBe(true);
		await settle();
		paste(notes, image([1]));
		await settle();
		expect(notes.value).toMatch(/^Anfang\n\n⟦.* #1⟧\n\n/);
		expect(notes.value).toMatch(/#2⟧/);
		expect(Array.from(mocked.analyzeClipboardImage.mock.calls[0][0] as Uint8Array)).toEqual([137, 80]);
		expect(screen.getByText(de('meeting.analyzingCount', { n: 2 }))).toBeTruthy();
		expect(finishButton().disabled).toBe(true);
		second.reject('Engine tot');
		await settle();
		first.resolve('  Ein Diagramm.  ');
		await settle();
		expect(notes.value).toMatch(/### 📸 Screenshot \(\d\d:\d\d\)\n\nEin Diagramm\.\n/);
		expect(notes.value).toContain(`*[${de('meeting.screenshotFailed')}: Engine tot]*`);
		expect(notes.value).not.toContain('⟦');
		expect(finishButton().disabled).toBe(false);
	});

	it('a removed placeholder leaves the notes without the result; text pastes as usual', async () => {
		const answer = deferred<string>();
		mocked.analyzeClipboardImage.mockReturnValue(answer.promise);
		const { notes } = await mountPage();
		expect(paste(notes, null).defaultPrevented).toBe(false);
		paste(notes, image([1]));
		await settle();
		await fireEvent.input(notes, { target: { value: 'weg damit' } });
		answer.resolve('Ergebnis');
		await settle();
		expect(notes.value).toBe('weg damit');
	});
});

describe('finishing', () => {
	it.each([
		['nothing', {}, false],
		['a participant only', { participantsText: 'Anna' }, true],
		['a transcript only', { transcript: 'x' }, true],
		['only failed attachments', { attachments: [{ id: 1, name: 'a', path: '/a', status: 'error', error: 'e' }] }, false],
		[
			'a pushed attachment and one restored while pushing',
			{
				notes: 'n',
				attachments: [
					{ id: 1, name: 'a', path: '/a', status: 'ok', slug: 'a' },
					{ id: 2, name: 'b', path: '/b', status: 'pushing' }
				]
			},
			false
		]
	])('with %s the finish button is enabled: %s', async (_name, draft, enabled) => {
		storeDraft(draft);
		const { finishButton } = await mountPage();
		expect(finishButton().disabled).toBe(!enabled);
	});

	it('a pushing entry blocks until it is removed', async () => {
		storeDraft({ notes: 'n', attachments: [{ id: 2, name: 'b', path: '/b', status: 'pushing' }] });
		const { finishButton } = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.removeAttachment') }));
		expect(finishButton().disabled).toBe(false);
	});

	it('Ctrl+Enter waits for the last chunk, sends the meeting once and shows the success view', async () => {
		storeDraft({
			title: '  Sync  ',
			participantsText: 'Anna; Ben',
			notes: ' Notizen ',
			startedAt: '2026-01-01T10:00:00.000Z',
			attachments: [
				{ id: 1, name: 'a.pdf', path: '/a.pdf', status: 'ok', slug: 'a-pdf' },
				{ id: 2, name: 'b.pdf', path: '/b.pdf', status: 'error', error: 'x' }
			]
		});
		const last = deferred<string>();
		mocked.transcribeChunk.mockReturnValue(last.promise);
		mocked.finalizeMeeting.mockResolvedValue('meetings/sync');
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` }));
		await settle();
		finalChunk = 'LAST';
		await ctrlEnter();
		await settle();
		expect(mocked.transcribeChunk).toHaveBeenCalledWith('LAST', 'de');
		expect(mocked.finalizeMeeting).not.toHaveBeenCalled();
		expect(screen.getByRole('button', { name: de('meeting.finishing') })).toBeTruthy();
		last.resolve('Schlusswort');
		await settle();
		expect(mocked.finalizeMeeting).toHaveBeenCalledTimes(1);
		const payload = mocked.finalizeMeeting.mock.calls[0][0] as Record<string, unknown>;
		expect(payload).toMatchObject({
			title: 'Sync',
			body: 'Notizen',
			transcript: 'Schlusswort',
			attachments: [{ slug: 'a-pdf', name: 'a.pdf' }],
			participants: ['Anna', 'Ben'],
			started_at: '2026-01-01T10:00:00.000Z'
		});
		expect(Object.keys(payload)).toHaveLength(7);
		expect(payload.ended_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
		expect(screen.getByText(de('meeting.successTitle'))).toBeTruthy();
		expect(screen.getByText('meetings/sync')).toBeTruthy();
		expect(screen.getByText(de('meeting.successBody', { n: 1 }))).toBeTruthy();
		expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
		expect(mocked.stopTranscription).toHaveBeenCalledTimes(1);
		await ctrlEnter();
		await settle();
		expect(mocked.finalizeMeeting).toHaveBeenCalledTimes(1);

		await fireEvent.click(screen.getByRole('button', { name: de('meeting.newMeeting') }));
		await settle();
		expect(storedDraft()).toMatchObject({ notes: '', participantsText: '', attachments: [], transcript: '' });
		expect(storedDraft().title).toMatch(/^Termin /);
	});

	it('a failed finish keeps the draft, shows the error and gives the fields back', async () => {
		storeDraft({ notes: 'bleibt' });
		mocked.finalizeMeeting.mockRejectedValue('Engine-Start fehlgeschlagen: nope');
		const { notes, finishButton } = await mountPage();
		await fireEvent.click(finishButton());
		await settle();
		expect(screen.getByRole('alert').textContent).toBe('Engine-Start fehlgeschlagen: nope');
		expect(storedDraft().notes).toBe('bleibt');
		expect(finishButton().disabled).toBe(false);
		expect(notes.disabled).toBe(false);
	});

	it('while saving the page takes no edits; a file dropped then is not pushed', async () => {
		storeDraft({
			notes: 'fertig',
			transcript: 'Wort',
			attachments: [{ id: 1, name: 'a.pdf', path: '/a.pdf', status: 'ok', slug: 'a' }]
		});
		const saved = deferred<string>();
		mocked.finalizeMeeting.mockReturnValue(saved.promise);
		const page = await mountPage();
		await fireEvent.click(page.finishButton());
		await settle();
		expect(screen.getByRole('button', { name: de('meeting.finishing') })).toBeTruthy();
		const controls = [...screen.getAllByRole('textbox'), ...screen.getAllByRole('button')];
		expect(controls).toContain(page.notes);
		expect(controls.filter((control) => !(control as HTMLButtonElement).disabled)).toEqual([]);
		drop(['/tmp/spaet.pdf']);
		await settle();
		saved.resolve('meetings/x');
		await settle();
		expect(mocked.pushMeetingAttachment).not.toHaveBeenCalled();
		expect(screen.getByText(de('meeting.successBody', { n: 1 }))).toBeTruthy();
		expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
	});

	it.each([
		['a prefill event', () => prefill({ title: 'Nächster', participants: ['Zoe'] })],
		['a dropped file', () => drop(['/tmp/spaet.pdf'])]
	])('in the success view %s does not bring the finished meeting back', async (_name, change) => {
		storeDraft({ notes: 'fertig' });
		mocked.finalizeMeeting.mockResolvedValue('meetings/x');
		mocked.pushMeetingAttachment.mockResolvedValue({ slug: 'spaet', name: 'spaet.pdf', chars: 1, method: 'x' });
		const { finishButton } = await mountPage();
		await fireEvent.click(finishButton());
		await settle();
		change();
		await settle();
		expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
		expect(mocked.pushMeetingAttachment).not.toHaveBeenCalled();
	});

	// Each releases a recording start held at one of its two waits.
	const heldStarts: [string, () => () => void][] = [
		[
			'the server',
			() => {
				const ready = deferred<null>();
				mocked.startTranscription.mockReturnValue(ready.promise);
				return () => ready.resolve(null);
			}
		],
		[
			'the microphone',
			() => {
				const granted = deferred<void>();
				microphone = granted.promise;
				return () => granted.resolve();
			}
		]
	];
	it.each(heldStarts)('finishing while %s is still starting leaves the microphone closed', async (_name, hold) => {
		storeDraft({ notes: 'fertig' });
		mocked.finalizeMeeting.mockResolvedValue('meetings/x');
		const release = hold();
		const { finishButton } = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` }));
		await settle();
		expect(screen.getByRole('button', { name: de('meeting.rec.preparing') })).toBeTruthy();
		await fireEvent.click(finishButton());
		await settle();
		release();
		await settle();
		expect(screen.getByText(de('meeting.successTitle'))).toBeTruthy();
		expect(recorders.filter((recorder) => recorder.open)).toEqual([]);
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.newMeeting') }));
		await settle();
		expect(screen.getByRole('button', { name: `● ${de('meeting.rec.start')}` })).toBeTruthy();
		expect(screen.queryByRole('alert')).toBeNull();
	});

	it('closing from the success view begins anew and hides the window', async () => {
		storeDraft({ notes: 'x' });
		mocked.finalizeMeeting.mockResolvedValue('s');
		const { finishButton } = await mountPage();
		await fireEvent.click(finishButton());
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.close') }));
		await settle();
		expect(mocked.hideWindow).toHaveBeenCalled();
		expect(screen.getByRole('button', { name: de('meeting.finish') })).toBeTruthy();
	});
});

describe('attachments', () => {
	it('pushes picked files one after the other and shows each outcome', async () => {
		const first = deferred<unknown>();
		mocked.pickFiles.mockResolvedValue(['/tmp/a.pdf', '/tmp/b.txt']);
		mocked.pushMeetingAttachment
			.mockReturnValueOnce(first.promise)
			.mockRejectedValueOnce('Datei unlesbar');
		const { finishButton } = await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: `+ ${de('meeting.addAttachment')}` }));
		await settle();
		expect(mocked.pushMeetingAttachment).toHaveBeenCalledTimes(1);
		expect(screen.getByText(de('meeting.pushing'))).toBeTruthy();
		expect(finishButton().disabled).toBe(true);
		first.resolve({ slug: 'a-pdf', name: 'A-Bericht', chars: 1, method: 'x' });
		await settle();
		expect(mocked.pushMeetingAttachment).toHaveBeenLastCalledWith('/tmp/b.txt', 'work');
		expect(screen.getByText('A-Bericht')).toBeTruthy();
		expect(screen.getByText('a-pdf')).toBeTruthy();
		expect(screen.getByText(de('meeting.attachmentFailed')).getAttribute('title')).toBe('Datei unlesbar');
		expect(storedDraft().attachments.map((a: { id: number }) => a.id)).toEqual([1, 2]);
		expect(finishButton().disabled).toBe(false);
	});

	it('a dialog error is the page error', async () => {
		mocked.pickFiles.mockRejectedValue('Dialog kaputt');
		await mountPage();
		await fireEvent.click(screen.getByRole('button', { name: `+ ${de('meeting.addAttachment')}` }));
		await settle();
		expect(screen.getByRole('alert').textContent).toBe('Dialog kaputt');
	});
});

describe('the meeting keeps its knowledge base', () => {
	// The default changes to "privat" once the page has read it, before anything is sent.
	const defaultMovesOn = () =>
		mocked.getSettings.mockResolvedValue({ language: 'de', default_gbrain: 'privat', gbrain_profiles: bases });

	async function attachPrepareAndFinish() {
		mocked.pushMeetingAttachment.mockResolvedValue({ slug: 'agenda', name: 'agenda.md', chars: 1, method: 'x' });
		mocked.brainThink.mockResolvedValue('{"answer":"a","citations":[],"gaps":[]}');
		mocked.finalizeMeeting.mockResolvedValue('meetings/x');
		drop(['/tmp/agenda.md']);
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.prep.button') }));
		await settle();
		await ctrlEnter();
		await settle();
		const bases = [
			mocked.pushMeetingAttachment.mock.calls.at(-1)?.[1],
			mocked.brainThink.mock.calls.at(-1)?.[0],
			mocked.finalizeMeeting.mock.calls.at(-1)?.[1]
		];
		expect(mocked.finalizeMeeting.mock.calls.at(-1)?.[0]).toMatchObject({
			attachments: [{ slug: 'agenda', name: 'agenda.md' }]
		});
		return bases;
	}

	it.each([
		['a new meeting: the default when it began', null, 'work', 'work'],
		['a restored draft: the base it began in', { notes: 'n', gbrain: 'team' }, 'work', 'team'],
		['a draft from before bases were kept: the default at start-up', { notes: 'n' }, 'work', 'work'],
		['a new meeting while the default names no base: the first base, as the backend takes it', null, 'weg', 'work']
	])('%s', async (_name, draft, storedDefault, base) => {
		mocked.getSettings.mockResolvedValue({ language: 'de', default_gbrain: storedDefault, gbrain_profiles: bases });
		if (draft) storeDraft(draft);
		await mountPage();
		expect(storedDraft().gbrain).toBe(base);
		defaultMovesOn();
		expect(await attachPrepareAndFinish()).toEqual([base, base, base]);
	});

	// The backend would answer a question to a removed base from the default, as if it were this
	// meeting's preparation.
	it.each([
		['a restored draft of a base removed since', { notes: 'n', gbrain: 'weg' }, undefined, true],
		['settings that remove the base while the window is open', { notes: 'n', gbrain: 'weg' }, 'weg', false]
	])('%s: no preparation, the refusal, and the draft kept', async (_name, draft, removedLater, refusedAtOnce) => {
		storeDraft(draft);
		if (removedLater) {
			mocked.getSettings.mockResolvedValueOnce({
				language: 'de',
				default_gbrain: 'work',
				gbrain_profiles: configured('work', removedLater)
			});
		}
		await mountPage();
		const refusal = de(removedLater ? 'meeting.baseRemoved' : 'meeting.baseRemovedUnnamed', { name: 'weg' });
		expect(screen.queryByRole('alert')?.textContent ?? null).toBe(refusedAtOnce ? refusal : null);
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.prep.button') }));
		await settle();
		expect(mocked.brainThink).not.toHaveBeenCalled();
		expect(screen.getByRole('region', { name: de('meeting.prep.button') }).textContent).toContain(refusal);
		expect(storedDraft()).toMatchObject(draft);
	});

	// The refusal is the page's own, in the window's language, naming the base as the settings named
	// it and never by its id, which for a base made on the settings page is a UUID.
	const uuid = '3f0c9a7e-2b41-4d6e-9c3a-5e1f8d2b7a90';
	it.each([
		['a restored draft that knows its base by name', 'fr', { gbrainName: 'Kunden' }, false, 'meeting.baseRemoved'],
		['a restored draft from before names were kept', 'fr', {}, false, 'meeting.baseRemovedUnnamed'],
		['a base removed while the window is open', 'en', {}, true, 'meeting.baseRemoved']
	] as const)('%s: the refusal in the window\'s language', async (_name, language, draft, removedLater, key) => {
		storeDraft({ notes: 'n', gbrain: uuid, ...draft });
		const known = { id: uuid, name: 'Kunden', url: '' };
		const settings = (profiles: typeof bases) => ({ language, default_gbrain: 'work', gbrain_profiles: profiles });
		mocked.getSettings.mockResolvedValue(settings(configured('work')));
		if (removedLater) mocked.getSettings.mockResolvedValueOnce(settings([...configured('work'), known]));
		mocked.finalizeMeeting.mockRejectedValue(`Brain-Profil nicht gefunden: ${uuid}`);
		render(MeetingPage);
		await settle();
		const refusal = translate(language, key, { name: 'Kunden' });
		await fireEvent.click(screen.getByRole('button', { name: translate(language, 'meeting.prep.button') }));
		await settle();
		expect(screen.getByRole('region', { name: translate(language, 'meeting.prep.button') }).textContent).toContain(refusal);
		await ctrlEnter();
		await settle();
		expect(screen.getByRole('alert').textContent).toBe(refusal);
		expect(document.body.textContent).not.toContain(uuid);
	});

	it.each([
		['continues in the default base', 'continue', 'work'],
		['discards the draft', 'discard', null]
	])('a draft whose base was removed offers a way on: %s', async (_name, way, base) => {
		storeDraft({ notes: 'Notizen', gbrain: 'weg' });
		mocked.finalizeMeeting.mockResolvedValue('meetings/x');
		const page = await mountPage();
		const label = way === 'continue' ? de('meeting.baseGoneContinue', { name: 'work' }) : de('meeting.baseGoneDiscard');
		await fireEvent.click(screen.getByRole('button', { name: label }));
		await settle();
		expect(screen.queryByRole('alert')).toBeNull();
		expect(screen.queryByRole('button', { name: de('meeting.baseGoneDiscard') })).toBeNull();
		if (base === null) {
			expect(page.notes.value).toBe('');
			return;
		}
		expect(storedDraft()).toMatchObject({ notes: 'Notizen', gbrain: base });
		await ctrlEnter();
		await settle();
		expect(mocked.finalizeMeeting.mock.calls.at(-1)?.[1]).toBe(base);
	});

	// Nothing of one meeting's preparation reaches the next, not even an answer still loading.
	it.each([
		['shown', true],
		['still loading', false]
	])('the next meeting shows no preparation of the last one %s', async (_name, answered) => {
		const answer = deferred<string>();
		mocked.brainThink.mockReturnValue(answer.promise);
		mocked.finalizeMeeting.mockResolvedValue('meetings/x');
		const page = await mountPage();
		await fireEvent.input(page.notes, { target: { value: 'n' } });
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.prep.button') }));
		if (answered) answer.resolve('{"answer":"Vorbereitung A","citations":[],"gaps":[]}');
		await settle();
		await ctrlEnter();
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.newMeeting') }));
		await settle();
		if (!answered) answer.resolve('{"answer":"Vorbereitung A","citations":[],"gaps":[]}');
		await settle();
		expect(screen.queryByRole('region', { name: de('meeting.prep.button') })).toBeNull();
		expect(screen.getByRole('button', { name: de('meeting.prep.button') })).toBeTruthy();
	});

	it('the next meeting begins in the default of its own start', async () => {
		await mountPage();
		await attachPrepareAndFinish();
		defaultMovesOn();
		await fireEvent.click(screen.getByRole('button', { name: de('meeting.newMeeting') }));
		await settle();
		expect(storedDraft().gbrain).toBe('privat');
		expect(await attachPrepareAndFinish()).toEqual(['privat', 'privat', 'privat']);
	});
});
