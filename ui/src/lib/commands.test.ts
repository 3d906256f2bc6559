import { afterEach, describe, expect, it, vi } from 'vitest';
import * as commands from './commands';
import {
	analyzeClipboardImage,
	cancelQueuedFiles,
	cancelSession,
	checkForUpdate,
	closeWindow,
	commandArgs,
	confirmDecision,
	consumeUpdateVerification,
	emitTo,
	generateMcpHttpToken,
	hideWindow,
	installUpdate,
	invokeCommand,
	listenEvent,
	listenFileDrop,
	openUrl,
	pickFiles,
	pickFolder,
	pickSavePath,
	quickNote,
	readAppVersion,
	revealPath
} from './commands';
import { commandTable } from './commands.fixture';

// Behaves like the shell's bridge: each listen() call is its own subscription,
// even for the same event and the same callback.
function installBridge(overrides: Partial<ParloomBridge> = {}) {
	const subscribers = new Map<string, Set<{ callback: (payload: unknown) => void }>>();
	const listen = async (event: string, callback: (payload: unknown) => void) => {
		const entry = { callback };
		const set = subscribers.get(event) ?? new Set();
		set.add(entry);
		subscribers.set(event, set);
		return () => set.delete(entry);
	};
	const bridge: ParloomBridge = {
		invoke: vi.fn(async () => null),
		listen: vi.fn(listen),
		service: vi.fn(async () => null),
		onFileDrop: vi.fn((callback) => listen('parloom://file-drop', callback as never)),
		appVersion: vi.fn(async () => '0.72.3'),
		...overrides
	};
	window.__parloom = bridge;
	const emit = (event: string, payload: unknown) =>
		subscribers.get(event)?.forEach((entry) => entry.callback(payload));
	return { bridge, emit };
}

afterEach(() => {
	delete window.__parloom;
});

describe('invokeCommand', () => {
	it.each([
		['a string', 'tok-123'],
		['a number', 0],
		['an object', { notes: [{ id: 1, title: 'A' }], total: 1 }],
		['an array', ['a', 'b']],
		['null', null]
	])('resolves with %s exactly as the backend returned it', async (_, result) => {
		const { bridge } = installBridge({ invoke: vi.fn(async () => result) });
		await expect(invokeCommand('some_command', { id: 7 })).resolves.toBe(result);
		expect(bridge.invoke).toHaveBeenCalledWith('some_command', { id: 7 });
	});

	it('passes an empty argument object when none is given', async () => {
		const { bridge } = installBridge();
		await invokeCommand('ping');
		expect(bridge.invoke).toHaveBeenCalledWith('ping', {});
	});

	it.each(['Brain not reachable: connection refused', '', '  spaced \n text  '])(
		'rejects with the backend error text %j unchanged',
		async (message) => {
			installBridge({ invoke: vi.fn(() => Promise.reject(message)) });
			await expect(invokeCommand('brain_think')).rejects.toBe(message);
		}
	);

	it('rejects with a string when the bridge itself fails with an Error', async () => {
		installBridge({
			invoke: vi.fn(() => {
				throw new TypeError('bridge broke');
			})
		});
		await expect(invokeCommand('brain_think')).rejects.toBe('bridge broke');
	});

	it('rejects with an explanatory string when there is no bridge', async () => {
		const failure = await invokeCommand('brain_think').catch((reason: unknown) => reason);
		expect(typeof failure).toBe('string');
		expect(failure).toMatch(/not available/);
	});
});

describe('commandArgs', () => {
	it('leaves out undefined parameters and keeps null, falsy values and key order', () => {
		const args = commandArgs({ a: 1, skipped: undefined, b: null, c: '', d: false, e: 0 });
		expect(args).toStrictEqual({ a: 1, b: null, c: '', d: false, e: 0 });
		expect(Object.keys(args)).toEqual(['a', 'b', 'c', 'd', 'e']);
		expect('skipped' in args).toBe(false);
	});
});

describe('generateMcpHttpToken', () => {
	it('invokes generate_mcp_http_token without arguments and resolves with the token', async () => {
		const { bridge } = installBridge({ invoke: vi.fn(async () => 'a1b2c3') });
		await expect(generateMcpHttpToken()).resolves.toBe('a1b2c3');
		expect(bridge.invoke).toHaveBeenCalledWith('generate_mcp_http_token', {});
	});
});

describe('command wrappers', () => {
	const camelCase = (name: string) =>
		name.replace(/_([a-z0-9])/g, (_, letter: string) => letter.toUpperCase());
	const special = ['cancel_session', 'quick_note', 'analyze_clipboard_image'];
	const exported = commands as unknown as Record<string, unknown>;

	it.each(commandTable)(
		'%s %j: called through %s',
		async (name, keys, use) => {
			const wrapper = exported[camelCase(name)];
			// The update helpers call their three commands themselves, one of them under its own name.
			if (use === 'update helper') return;
			if (use === 'no page') {
				expect(wrapper).toBeUndefined();
				return;
			}
			expect(typeof wrapper).toBe('function');
			if (special.includes(name)) return;
			const { bridge } = installBridge();
			const values = keys.map((key) => `${key}-value`);
			await (wrapper as (...args: unknown[]) => Promise<unknown>)(...values);
			const [sentName, sentArgs] = vi.mocked(bridge.invoke).mock.calls[0];
			expect(sentName).toBe(name);
			expect(Object.entries(sentArgs)).toEqual(keys.map((key, i) => [key, values[i]]));
		}
	);

	it.each([
		['cancelSession with an id', () => cancelSession(7), 'cancel_session', { session: null }],
		['cancelSession without an id', () => cancelSession(), 'cancel_session', { session: null }],
		[
			'cancelQueuedFiles',
			() => cancelQueuedFiles(['/w/Importiert/a.pdf']),
			'cancel_session',
			{ files: ['/w/Importiert/a.pdf'] }
		],
		['quickNote, text alone', () => quickNote('I'), 'quick_note', { text: 'I', noteType: 'note' }],
		['quickNote, typed', () => quickNote('A', 'event'), 'quick_note', { text: 'A', noteType: 'event' }],
		[
			'quickNote into one knowledge base',
			() => quickNote('K', undefined, 'p2'),
			'quick_note',
			{ text: 'K', noteType: 'note', profile: 'p2' }
		],
		[
			'analyzeClipboardImage with image bytes',
			() => analyzeClipboardImage(new Uint8Array([0, 128, 255])),
			'analyze_clipboard_image',
			{ bytes: [0, 128, 255] }
		],
		[
			'a wrapper whose optional parameters are left out',
			() => confirmDecision(3, 'skip'),
			'confirm_decision',
			{ session: 3, decision: 'skip' }
		]
	])('%s', async (_, run, name, args) => {
		const { bridge } = installBridge();
		await run();
		expect(bridge.invoke).toHaveBeenCalledWith(name, args);
		const sent = vi.mocked(bridge.invoke).mock.calls[0][1] as Record<string, unknown>;
		if ('bytes' in sent) expect(Array.isArray(sent.bytes)).toBe(true);
	});

	it('fails with the backend text for a command that is not built yet', async () => {
		const notFound = (name: string) => Promise.reject(`Command ${name} not found`);
		installBridge({ invoke: vi.fn(notFound) });
		await expect(commands.brainStats('p')).rejects.toBe('Command brain_stats not found');
	});
});

describe('listen helpers', () => {
	const engineEvent = { event: 'pushed', session: 2 };
	const progress = { phase: 'bun', pct: 5, note: '' };
	const prefill = { title: 'Jour fixe', participants: ['A'] };
	const dataEvent = { kind: 'export', done: 3 };
	it.each([
		['listenEngineEvent', 'engine-event', engineEvent, [engineEvent]],
		['listenFilesReceived', 'files-received', {}, []],
		['listenDeepLinkAsk', 'deep-link-ask', { question: 'Wer ist Anna?' }, ['Wer ist Anna?']],
		['listenInstallLocalBrainProgress', 'install-local-brain-progress', progress, [progress]],
		['listenLocalSearchProgress', 'local-search-progress', progress, [progress]],
		['listenTranscribeProgress', 'transcribe-progress', progress, [progress]],
		['listenMeetingPrefill', 'meeting-prefill', prefill, [prefill]],
		['listenDataEvent', 'data-event', dataEvent, [dataEvent]],
		['listenOpenNote', 'open-note', { ref: 'anna', profile: 'p1' }, [{ base: 'p1', slug: 'anna' }]],
		['listenOpenNote without a profile', 'open-note', { ref: 'anna' }, [{ base: '', slug: 'anna' }]]
	])('%s hears %s and passes on its part', async (helper, event, payload, expected) => {
		const { emit } = installBridge();
		const callback = vi.fn();
		const listen = exported(helper.split(' ')[0]) as (cb: unknown) => Promise<() => void>;
		const unlisten = await listen(callback);
		emit(event, payload);
		unlisten();
		emit(event, payload);
		expect(callback.mock.calls).toEqual([expected]);
	});

	function exported(name: string) {
		return (commands as unknown as Record<string, unknown>)[name];
	}
});

describe('listenEvent', () => {
	it('delivers payloads and its unsubscribe ends only its own subscription', async () => {
		const { emit } = installBridge();
		const first = vi.fn();
		const second = vi.fn();
		const unsubscribeFirst = await listenEvent('files-received', first);
		await listenEvent('files-received', second);

		emit('files-received', { count: 1 });
		unsubscribeFirst();
		emit('files-received', { count: 2 });

		expect(first.mock.calls).toEqual([[{ count: 1 }]]);
		expect(second.mock.calls).toEqual([[{ count: 1 }], [{ count: 2 }]]);
	});

	it('rejects with a string when there is no bridge', async () => {
		const failure = await listenEvent('files-received', () => {}).catch((r: unknown) => r);
		expect(typeof failure).toBe('string');
	});
});

describe('listenFileDrop', () => {
	it.each([
		['enter', ['/a.pdf'], 'over', []],
		['over', ['/a.pdf'], 'over', []],
		['drop', ['/a.pdf', '/b b.md'], 'drop', [['/a.pdf', '/b b.md']]],
		['leave', [], 'leave', []],
		['cancelled', [], 'leave', []]
	])('maps a native %s to %s', async (type, paths, handler, args) => {
		const { emit } = installBridge();
		const handlers = { over: vi.fn(), drop: vi.fn(), leave: vi.fn() };
		await listenFileDrop(handlers);
		emit('parloom://file-drop', { type, paths });
		for (const [name, fn] of Object.entries(handlers)) {
			expect(fn.mock.calls).toEqual(name === handler ? [args] : []);
		}
	});
});

describe('dialog, opener and window helpers', () => {
	const saveArgs = { defaultName: 'a.md' };
	const onePath = { paths: ['/a'] };
	const twoPaths = { paths: ['/a', '/b'] };
	const address = 'https://example.com';
	it.each([
		['pickFiles, several', () => pickFiles(), ['/a', '/b'], 'dialog.openFiles', {}, ['/a', '/b']],
		['pickFiles, one chosen as a text', () => pickFiles(), '/a', 'dialog.openFiles', {}, ['/a']],
		['pickFiles, cancelled', () => pickFiles(), null, 'dialog.openFiles', {}, []],
		['pickFolder, chosen', () => pickFolder(), '/dir', 'dialog.openFolder', {}, '/dir'],
		['pickFolder, cancelled', () => pickFolder(), null, 'dialog.openFolder', {}, null],
		['pickFolder, not a text', () => pickFolder(), ['/dir'], 'dialog.openFolder', {}, null],
		['pickSavePath, chosen', () => pickSavePath('a.md'), '/a.md', 'dialog.save', saveArgs, '/a.md'],
		['pickSavePath, cancelled', () => pickSavePath('a.md'), null, 'dialog.save', saveArgs, null],
		['revealPath, one path', () => revealPath('/a'), null, 'opener.reveal', onePath, undefined],
		['revealPath, a list', () => revealPath(['/a', '/b']), null, 'opener.reveal', twoPaths, undefined],
		['openUrl', () => openUrl(address), null, 'opener.openUrl', { url: address }, undefined],
		['closeWindow', () => closeWindow(), null, 'window.close', {}, undefined],
		['hideWindow', () => hideWindow(), null, 'window.hide', {}, undefined],
		[
			'emitTo',
			() => emitTo('main', 'open-note', { ref: 'anna', profile: 'p1' }),
			null,
			'window.emitTo',
			{ label: 'main', event: 'open-note', payload: { ref: 'anna', profile: 'p1' } },
			undefined
		]
	])('%s', async (_, run, answer, name, args, expected) => {
		const { bridge } = installBridge({ service: vi.fn(async () => answer) });
		await expect(run()).resolves.toEqual(expected);
		expect(bridge.service).toHaveBeenCalledWith(name, args);
	});

	it('passes the opener refusal on unchanged', async () => {
		const refusal = 'Nur https-Adressen können geöffnet werden: http://x';
		installBridge({ service: vi.fn(() => Promise.reject(refusal)) });
		await expect(openUrl('http://x')).rejects.toBe(refusal);
	});
});

describe('readAppVersion', () => {
	it('resolves with the shell version', async () => {
		installBridge();
		await expect(readAppVersion()).resolves.toBe('0.72.3');
	});

	it.each([
		['the bridge is missing', () => {}],
		['appVersion rejects', () => installBridge({ appVersion: vi.fn(() => Promise.reject('gone')) })]
	])('resolves with "" when %s', async (_, setup) => {
		setup();
		await expect(readAppVersion()).resolves.toBe('');
	});
});

describe('update helpers', () => {
	const update = { version: '0.73.0' };

	// A bridge whose download reports `events` while it runs; commands listed in `failing` fail.
	function updateBridge(events: unknown[], failing: string[] = [], downloadFails = false) {
		const invoke = vi.fn(async (name: string) => {
			if (failing.includes(name)) throw `${name} failed`;
			return null;
		});
		const installed = installBridge({ invoke });
		installed.bridge.service = vi.fn(async (name: string) => {
			if (name === 'updater.check') {
				return failing.includes('check') ? Promise.reject('offline') : update;
			}
			if (name === 'updater.downloadAndInstall') {
				for (const event of events) installed.emit('parloom://update-progress', event);
				if (downloadFails) throw 'signature mismatch';
			}
			return null;
		});
		return installed.bridge;
	}
	const serviceNames = (bridge: ParloomBridge) =>
		vi.mocked(bridge.service).mock.calls.map(([name]) => name);

	it.each([
		[
			'a download of known size',
			[
				{ event: 'Started', data: { contentLength: 300 } },
				{ event: 'Progress', data: { chunkLength: 100 } },
				{ event: 'Progress', data: { chunkLength: 101 } },
				{ event: 'Progress', data: { chunkLength: 150 } },
				{ event: 'Finished' }
			],
			[33, 67, 100, 100]
		],
		[
			'a download of unknown size',
			[
				{ event: 'Started', data: { contentLength: null } },
				{ event: 'Progress', data: { chunkLength: 100 } },
				{ event: 'Finished' }
			],
			[100]
		]
	])('installUpdate reports whole percentages for %s, then relaunches', async (_, events, pcts) => {
		const bridge = updateBridge(events, ['ensure_updater_temp_dir', 'arm_update_verification']);
		const onPercent = vi.fn();
		await installUpdate(update, onPercent);
		expect(onPercent.mock.calls.map(([p]) => p)).toEqual(pcts);
		const armed = { expectedVersion: '0.73.0' };
		expect(bridge.invoke).toHaveBeenCalledWith('arm_update_verification', armed);
		expect(serviceNames(bridge)).toEqual(['updater.downloadAndInstall', 'process.relaunch']);
	});

	it('installUpdate rejects a failed install and does not relaunch', async () => {
		const bridge = updateBridge([], [], true);
		await expect(installUpdate(update, () => {})).rejects.toBe('signature mismatch');
		expect(serviceNames(bridge)).toEqual(['updater.downloadAndInstall']);
	});

	it('checkForUpdate ignores a failing temp-dir command and answers the update', async () => {
		const bridge = updateBridge([], ['ensure_updater_temp_dir']);
		await expect(checkForUpdate()).resolves.toEqual(update);
		expect(bridge.invoke).toHaveBeenCalledWith('ensure_updater_temp_dir', {});
	});

	it('checkForUpdate answers null when there is no update and rejects a failing check', async () => {
		installBridge({ service: vi.fn(async () => null) });
		await expect(checkForUpdate()).resolves.toBeNull();
		updateBridge([], ['check']);
		await expect(checkForUpdate()).rejects.toBe('offline');
	});

	it('consumeUpdateVerification gives the outcome, or null when the command fails', async () => {
		installBridge({ invoke: vi.fn(async () => ({ status: 'success' })) });
		await expect(consumeUpdateVerification()).resolves.toEqual({ status: 'success' });
		installBridge({ invoke: vi.fn(() => Promise.reject('broken marker')) });
		await expect(consumeUpdateVerification()).resolves.toBeNull();
	});
});
