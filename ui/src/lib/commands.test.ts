import { afterEach, describe, expect, it, vi } from 'vitest';
import {
	commandArgs,
	generateMcpHttpToken,
	invokeCommand,
	listenEvent,
	readAppVersion
} from './commands';

// Behaves like the shell's bridge: each listen() call is its own subscription,
// even for the same event and the same callback.
function installBridge(overrides: Partial<ParloomBridge> = {}) {
	const subscribers = new Map<string, Set<{ callback: (payload: unknown) => void }>>();
	const bridge: ParloomBridge = {
		invoke: vi.fn(async () => null),
		listen: vi.fn(async (event: string, callback: (payload: unknown) => void) => {
			const entry = { callback };
			const set = subscribers.get(event) ?? new Set();
			set.add(entry);
			subscribers.set(event, set);
			return () => set.delete(entry);
		}),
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
