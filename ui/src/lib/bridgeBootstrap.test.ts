// The bootstrap that the shell installs into every page before its scripts, run against a
// stand-in web channel.
import { describe, expect, it, vi } from 'vitest';
import bootstrap from '../../../src/shell/bridge_bootstrap.js?raw';

const source = bootstrap.replace('__PARLOOM_VERSION__', '"0.0.0"');

type Bridge = { listen: (name: string, callback: (payload: unknown) => void) => Promise<() => void> };

// A page with its own window object; `send` is the backend emitting an event to it.
function page(language?: (code: string) => void) {
	let deliver!: (name: string, text: string) => void;
	const ipc = {
		reply: { connect: () => {} },
		replyPart: { connect: () => {} },
		event: { connect: (callback: typeof deliver) => (deliver = callback) },
		ready: () => {},
		...(language ? { language } : {})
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

describe('long argument texts', () => {
	// A page whose channel records what goes to the backend.
	function recordingPage() {
		const sent: { method: string; id: number; text: string }[] = [];
		const ipc = {
			reply: { connect: () => {} },
			replyPart: { connect: () => {} },
			event: { connect: () => {} },
			ready: () => {},
			invoke: (id: number, _name: string, text: string) => sent.push({ method: 'invoke', id, text }),
			invokePart: (id: number, text: string) => sent.push({ method: 'invokePart', id, text })
		};
		function QWebChannel(_transport: unknown, ready: (channel: unknown) => void) {
			ready({ objects: { ipc } });
		}
		const view: { __parloom?: { invoke: (name: string, args: unknown) => Promise<unknown> } } = {};
		new Function('window', 'qt', 'QWebChannel', 'document', source)(
			view,
			{ webChannelTransport: {} },
			QWebChannel,
			document
		);
		return { bridge: view.__parloom!, sent };
	}

	it('go ahead in slices that join to the whole text, the invoke last', async () => {
		const { bridge, sent } = recordingPage();
		const bytes = Array.from({ length: 300_000 }, (_, i) => i % 256);
		void bridge.invoke('analyze_clipboard_image', { bytes });
		await settle();
		expect(sent.length).toBeGreaterThan(2);
		expect(sent.slice(0, -1).every((m) => m.method === 'invokePart')).toBe(true);
		expect(sent[sent.length - 1].method).toBe('invoke');
		expect(new Set(sent.map((m) => m.id)).size).toBe(1);
		expect(sent.every((m) => m.text.length <= 256 * 1024)).toBe(true);
		expect(JSON.parse(sent.map((m) => m.text).join(''))).toEqual({ bytes });
	});

	it('never cut a character in two, and leave short texts whole', async () => {
		const { bridge, sent } = recordingPage();
		// The first slice would end between the two halves of an emoji.
		const prefix = JSON.stringify({ payload: { title: 'T', body: '' } }).slice(0, -3);
		const body = 'x'.repeat(256 * 1024 - prefix.length - 5) + '😀'.repeat(10);
		expect((prefix + body).charCodeAt(256 * 1024 - 1)).toBe(0xd83d);
		void bridge.invoke('finalize_meeting', { payload: { title: 'T', body } });
		void bridge.invoke('current_calendar_event', {});
		await settle();
		const parts = sent.filter((m) => m.id === sent[0].id);
		for (const part of parts) {
			const last = part.text.charCodeAt(part.text.length - 1);
			expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
		}
		expect(JSON.parse(parts.map((m) => m.text).join('')).payload.body).toBe(body);
		expect(sent.filter((m) => m.id !== sent[0].id)).toEqual([{ method: 'invoke', id: sent[0].id + 1, text: '{}' }]);
	});
});

describe('the page\'s language', () => {
	it('reaches the shell as the page starts and after each change', async () => {
		document.documentElement.lang = 'de';
		const language = vi.fn();
		page(language);
		await settle();
		document.documentElement.lang = 'fr';
		await settle();
		expect(language.mock.calls).toEqual([['de'], ['fr']]);
	});
});
