import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { generateMcpHttpToken, getMcpActivity, mcpHttpStatus, restartMcpHttp } from '$lib/commands';
import { locale } from '$lib/i18n';
import type { Settings } from '$lib/types';
import McpActivityLog from './McpActivityLog.svelte';
import McpSection from './McpSection.svelte';
import { activityTime, pollStatus, setBindMode, setProtection, stateText, type McpHttpStatus } from './mcpHttp';

vi.mock('$lib/commands', () => ({
	generateMcpHttpToken: vi.fn(async () => 'T'.repeat(43)),
	getMcpActivity: vi.fn(async () => []),
	mcpHttpStatus: vi.fn(async () => status()),
	restartMcpHttp: vi.fn(async () => status({ running: false }))
}));

const status = (extra: Partial<McpHttpStatus> = {}): McpHttpStatus => ({
	enabled: true,
	running: true,
	url: 'http://127.0.0.1:8765/mcp',
	port: 8765,
	protected: false,
	bind_mode: 'localhost',
	bind_error: null,
	...extra
});

const copy = (extra: Partial<Settings> = {}): Settings => ({
	mcp_http_enabled: true,
	mcp_http_port: 8765,
	mcp_http_auth_enabled: false,
	mcp_http_token: '',
	mcp_http_token_label: '',
	mcp_http_bind_mode: 'localhost',
	mcp_http_bind_address: '',
	...extra
});

beforeEach(() => {
	locale.set('de');
	vi.mocked(generateMcpHttpToken).mockClear();
	vi.mocked(mcpHttpStatus).mockReset().mockResolvedValue(status());
	vi.mocked(restartMcpHttp).mockReset().mockResolvedValue(status({ running: false }));
	vi.mocked(getMcpActivity).mockReset().mockResolvedValue([]);
});

describe('the MCP section rules', () => {
	it.each([
		[null, 'settings.mcpHttp.off'],
		[status({ enabled: false, running: true }), 'settings.mcpHttp.off'],
		[status({ running: false }), 'settings.mcpHttp.stopped'],
		[status(), 'settings.mcpHttp.running']
	])('state words for %o', (given, key) => {
		expect(stateText(given).key).toBe(key);
	});

	it.each([
		['protection on, blank token', copy({ mcp_http_token: ' ' }), (s: Settings) => setProtection(s, true, gen), 'T', true],
		['protection on, token kept', copy({ mcp_http_token: 'mine' }), (s: Settings) => setProtection(s, true, gen), 'mine', true],
		['protection off', copy({ mcp_http_auth_enabled: true }), (s: Settings) => setProtection(s, false, gen), '', false],
		['mode all without protection', copy(), (s: Settings) => setBindMode(s, 'all', gen), 'T', true],
		['mode custom with protection', copy({ mcp_http_auth_enabled: true, mcp_http_token: 'mine' }), (s: Settings) => setBindMode(s, 'custom', gen), 'mine', true],
		['back to localhost', copy(), (s: Settings) => setBindMode(s, 'localhost', gen), '', false]
	])('%s', async (_, settings, rule, token, auth) => {
		await rule(settings);
		expect(settings.mcp_http_token).toBe(token);
		expect(settings.mcp_http_auth_enabled).toBe(auth);
	});

	it('polls until the server runs or names its error, skipping failures', async () => {
		const shown: McpHttpStatus[] = [];
		const answers = [
			() => Promise.reject('busy'),
			() => Promise.resolve(status({ running: false })),
			() => Promise.resolve(status({ running: false, bind_error: 'Port belegt' })),
			() => Promise.resolve(status())
		];
		await pollStatus(() => answers.shift()!(), (s) => shown.push(s), async () => {});
		expect(shown.map((s) => s.bind_error)).toEqual([null, 'Port belegt']);
		let asked = 0;
		await pollStatus(async () => (asked++, status({ running: false })), () => {}, async () => {});
		expect(asked).toBe(8);
	});

	it('shows times as local dates and anything else unchanged', () => {
		expect(activityTime('kein Datum', 'de')).toBe('kein Datum');
		expect(activityTime(new Date(2026, 11, 16, 9, 5, 7).getTime(), 'de')).toBe('16.12.2026, 09:05:07');
		expect(activityTime(undefined, 'de')).toBe('');
	});
});

const gen = () => Promise.resolve('T');

describe('McpSection', () => {
	// The settings page's working copy is reactive state.
	function renderSection() {
		const settings = $state(copy());
		const save = vi.fn(async () => {});
		const onMessage = vi.fn();
		render(McpSection, { page: { settings }, save, onMessage });
		return { settings, save, onMessage };
	}

	it('asks for the status when it opens and says the server runs', async () => {
		renderSection();
		expect(await screen.findByText('läuft · http://127.0.0.1:8765/mcp')).toBeTruthy();
		expect(screen.getByText('Schutz aus — jeder lokale Prozess kommt durch')).toBeTruthy();
		expect(screen.queryByText('Zugriffstoken', { exact: false })).toBeNull();
	});

	it('reaching the network switches protection on with a new token and warns', async () => {
		const { settings } = renderSection();
		await fireEvent.change(screen.getByRole('combobox'), { target: { value: 'custom' } });
		await waitFor(() => expect(settings.mcp_http_token).toBe('T'.repeat(43)));
		expect(settings.mcp_http_auth_enabled).toBe(true);
		expect(await screen.findByPlaceholderText('192.168.1.42')).toBeTruthy();
		expect(screen.getByText(/Netzwerkfreigabe: Jedes Gerät/)).toBeTruthy();
	});

	it('applies: saves, restarts, shows each polled status until an error', async () => {
		vi.useFakeTimers();
		try {
			vi.mocked(mcpHttpStatus)
				.mockResolvedValueOnce(status({ enabled: false }))
				.mockResolvedValueOnce(status({ running: false }))
				.mockResolvedValueOnce(status({ running: false, bind_error: 'Adresse belegt' }));
			const { save } = renderSection();
			await fireEvent.click(screen.getByRole('button', { name: 'Übernehmen & neu starten' }));
			await vi.advanceTimersByTimeAsync(0);
			expect(save).toHaveBeenCalledOnce();
			expect(restartMcpHttp).toHaveBeenCalledOnce();
			expect(screen.getByText('aktiviert, aber nicht erreichbar (Port belegt?)')).toBeTruthy();
			expect((screen.getByRole('button', { name: 'Übernehmen & neu starten' }) as HTMLButtonElement).disabled).toBe(false);
			await vi.advanceTimersByTimeAsync(700 * 3);
			expect(screen.getByRole('alert').textContent).toBe('Adresse belegt');
			expect(mcpHttpStatus).toHaveBeenCalledTimes(3);
		} finally {
			vi.useRealTimers();
		}
	});

	it('a failed restart goes to the message line; a failed save does not stop it', async () => {
		vi.mocked(restartMcpHttp).mockRejectedValueOnce('pkill hängt');
		const settings = $state(copy());
		const save = vi.fn(async () => Promise.reject('Speichern fehlgeschlagen: voll'));
		const onMessage = vi.fn();
		render(McpSection, { page: { settings }, save, onMessage });
		await fireEvent.click(screen.getByRole('button', { name: 'Übernehmen & neu starten' }));
		await waitFor(() => expect(onMessage).toHaveBeenCalledWith('MCP-Server: pkill hängt'));
		expect(restartMcpHttp).toHaveBeenCalledOnce();
	});

	it('opens the access log in loading state, then shows its rows', async () => {
		let deliver: (items: unknown[]) => void = () => {};
		vi.mocked(getMcpActivity).mockReturnValueOnce(new Promise((r) => (deliver = r)));
		renderSection();
		await fireEvent.click(screen.getByRole('button', { name: 'Zugriffsprotokoll ansehen' }));
		expect(screen.getByText('Lade Protokoll …')).toBeTruthy();
		deliver([{ id: 3, ts: 'gestern', method: 'initialize', token_label: 'Claude', query: null }]);
		expect(await screen.findByText('initialize')).toBeTruthy();
		expect(screen.getByText('gestern')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Schließen' }));
		expect(screen.queryByRole('dialog')).toBeNull();
	});
});

describe('McpActivityLog', () => {
	it('says when there is nothing, and closes on Escape and on the backdrop', async () => {
		const onClose = vi.fn();
		const { container } = render(McpActivityLog, { items: [], loading: false, onClose });
		expect(screen.getByText('Noch keine MCP-Zugriffe protokolliert.')).toBeTruthy();
		await fireEvent.keyDown(window, { key: 'Escape' });
		await fireEvent.click(container.querySelector('.backdrop')!);
		await fireEvent.click(screen.getByRole('dialog'));
		expect(onClose).toHaveBeenCalledTimes(2);
	});

	it('shows the tool before the method, one row per entry', () => {
		render(McpActivityLog, {
			items: [
				{ id: 2, tool: 'search', method: 'tools/call', query: 'Kenia' },
				{ id: 1, method: 'initialize' }
			],
			loading: false,
			onClose: () => {}
		});
		const rows = screen.getAllByRole('row').slice(1).map((row) => row.textContent);
		expect(rows).toEqual(['searchKenia', 'initialize']);
	});
});
