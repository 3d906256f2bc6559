// The bootstrap that the shell installs into every page before its scripts, run against a
// stand-in web channel.
import { describe, expect, it, vi } from 'vitest';
import bootstrap from '../../../src/shell/bridge_bootstrap.js?raw';

const source = bootstrap.replace('__PARLOOM_VERSION__', '"0.0.0"');

type Bridge = { listen: (name: string, callback: (payload: unknown) => void) => Promise<() => void> };

// A page with its own window object; `send` is the backend emitting an event to it.
function page() {
	let deliver!: (name: string, text: string) => void;
	const ipc = {
		reply: { connect: () => {} },
		replyPart: { connect: () => {} },
		event: { connect: (callback: typeof deliver) => (deliver = callback) },
		ready: () => {}
	};
	function QWebChannel(_transport: unknown, ready: (channel: unknown) => void) {
		ready({ objects: { ipc } });
	}
	const view: { __parloom?: Bridge } = {};
	new Function('window', 'qt', 'QWebChannel', 'document', source)(
		view,
		{ webChannelTransport: {} },
		QWebChannel,
		document
	);
	return {
		bridge: view.__parloom!,
		send: (name: string, payload: unknown) => deliver(name, JSON.stringify(payload))
	};
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('events sent before the page listens', () => {
	it.each([
		['deep-link-ask', { question: 'Was weiß ich über Anna?' }],
		['meeting-prefill', { participants: ['Anna'], title: 'Planung' }]
	])('are held for the first listener of %s', async (name, payload) => {
		const { bridge, send } = page();
		await settle();
		send(name, payload);
		const first = vi.fn();
		await bridge.listen(name, first);
		await settle();
		expect(first.mock.calls).toEqual([[payload]]);
		const second = vi.fn();
		await bridge.listen(name, second);
		await settle();
		expect(second).not.toHaveBeenCalled();
	});

	it.each(['engine-event', 'files-received', 'open-note', 'data-event'])(
		'are not replayed for %s',
		async (name) => {
			const { bridge, send } = page();
			await settle();
			send(name, { session: 1, event: 'pushed' });
			const callback = vi.fn();
			await bridge.listen(name, callback);
			await settle();
			expect(callback).not.toHaveBeenCalled();
			send(name, { session: 2, event: 'pushed' });
			expect(callback.mock.calls).toEqual([[{ session: 2, event: 'pushed' }]]);
		}
	);
});
