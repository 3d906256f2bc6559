import { act, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as commands from '$lib/commands';
import { locale, setPlatform } from '$lib/i18n';
import Integrations from './Integrations.svelte';
import type { McpStatus } from './integrations';
import { settle } from '$lib/pages.fixture';
import { arrangeExport, exportOutcomes, expectExportShown } from '$lib/exportReveal.fixture';

vi.mock('$lib/commands', () => ({
	skillStatus: vi.fn(),
	mcpStatus: vi.fn(),
	checkEnvironment: vi.fn(),
	textServiceStatus: vi.fn(),
	printServiceStatus: vi.fn(),
	installQuickAction: vi.fn(),
	installTextService: vi.fn(),
	installPrintService: vi.fn(),
	installSkill: vi.fn(),
	installDesktopMcp: vi.fn(),
	installCodexMcp: vi.fn(),
	exportDesktopExtension: vi.fn(),
	exportSkill: vi.fn(),
	revealPath: vi.fn(),
	shareShortcutCommand: vi.fn(),
	openShortcutsApp: vi.fn()
}));
const mocked = vi.mocked(commands);

const row = (name: string) => document.querySelector(`[data-row="${name}"]`) as HTMLElement;
const rowText = (name: string) => row(name).querySelector('.row-main')!.textContent!.replace(/\s+/g, ' ').trim();
const buttons = (name: string) => Array.from(row(name).querySelectorAll('button'));

const mcp = (fields: Partial<McpStatus> = {}): McpStatus => ({
	desktop_available: true,
	desktop_configured: false,
	codex_available: true,
	codex_configured: false,
	...fields
});

function statuses(
	{
		skill = { claude_installed: false, claude_current: false },
		mcpState = mcp(),
		env = { quick_action_installed: false, quick_action_current: false },
		text = { installed: false, current: false },
		print = { installed: false, current: false }
	}: {
		skill?: object;
		mcpState?: McpStatus;
		env?: object;
		text?: object;
		print?: object;
	} = {}
) {
	mocked.skillStatus.mockResolvedValue(skill);
	mocked.mcpStatus.mockResolvedValue(mcpState);
	mocked.checkEnvironment.mockResolvedValue(env);
	mocked.textServiceStatus.mockResolvedValue(text);
	mocked.printServiceStatus.mockResolvedValue(print);
}

beforeEach(() => {
	locale.set('de');
	setPlatform('macos');
});
afterEach(() => vi.resetAllMocks());

describe('Integrations', () => {
	it('derives each row state and its button from the five statuses', async () => {
		statuses({
			skill: { claude_installed: true, claude_current: false },
			mcpState: mcp({ desktop_available: false, codex_configured: true }),
			env: { quick_action_installed: true, quick_action_current: true },
			text: { installed: false, current: false },
			print: { installed: true, current: true }
		});
		render(Integrations);
		await settle();
		const expected: [string, string, string[]][] = [
			['quickAction', 'Finder-Schnellaktion · aktiv', ['Aktualisieren']],
			['textService', 'Text teilen (Dienste-Menü) · nicht eingerichtet', ['Einrichten']],
			['shareSheet', 'Teilen-Menü (Kurzbefehl)', ['Einrichten']],
			['printService', 'Drucken an Parloom · aktiv', ['Aktualisieren']],
			['claudeCode', 'Claude Code · veraltet', ['Einrichten']],
			['claudeDesktop', 'Claude Desktop · nicht gefunden', ['Eintragen', '.mcpb exportieren']],
			['codex', 'Codex · aktiv', ['Neu eintragen']],
			['other', 'Andere Agenten', ['Skill im Finder zeigen']]
		];
		for (const [name, text, labels] of expected) {
			expect(rowText(name), name).toBe(text);
			expect(buttons(name).map((b) => b.textContent!.trim()), name).toEqual(labels);
		}
		const [register, exportMcpb] = buttons('claudeDesktop');
		expect(register.disabled).toBe(true);
		expect(exportMcpb.disabled).toBe(false);
		expect(row('quickAction').querySelector('.dot')!.classList.contains('ok')).toBe(true);
		expect(row('other').querySelector('.dot')!.classList.contains('neutral')).toBe(true);
	});

	it('without an MCP status both registrations read "not set up"; a failed load keeps the previous states', async () => {
		mocked.skillStatus.mockResolvedValue({ claude_installed: true, claude_current: true });
		mocked.mcpStatus.mockResolvedValue(null);
		mocked.checkEnvironment.mockResolvedValue({});
		mocked.textServiceStatus.mockResolvedValue({});
		mocked.printServiceStatus.mockResolvedValue({});
		render(Integrations);
		await settle();
		expect(rowText('claudeDesktop')).toBe('Claude Desktop · nicht eingerichtet');
		expect(rowText('codex')).toBe('Codex · nicht eingerichtet');
		mocked.skillStatus.mockResolvedValue({ claude_installed: false });
		mocked.mcpStatus.mockRejectedValue('mcp kaputt');
		await fireEvent.click(document.querySelector('.group-actions button')!);
		await settle();
		expect(screen.getByText('mcp kaputt').classList.contains('err-line')).toBe(true);
		expect(rowText('claudeCode')).toBe('Claude Code · aktiv');
	});

	it('runs one action at a time, shows its answer or "done", reloads, and marks only its own key busy', async () => {
		statuses();
		let finish!: (text: string) => void;
		mocked.installSkill.mockReturnValue(new Promise((resolve) => (finish = resolve)));
		mocked.installTextService.mockResolvedValue(null);
		render(Integrations);
		await settle();
		expect(mocked.skillStatus).toHaveBeenCalledTimes(1);
		await fireEvent.click(buttons('claudeCode')[0]);
		expect(mocked.installSkill).toHaveBeenCalledWith('claude');
		expect(buttons('claudeCode')[0].disabled).toBe(true);
		expect(buttons('textService')[0].disabled).toBe(false);
		// Another action while one runs is ignored.
		await fireEvent.click(buttons('textService')[0]);
		expect(mocked.installTextService).not.toHaveBeenCalled();
		statuses({ skill: { claude_installed: true, claude_current: true } });
		finish('Skill installiert: /home/u/.claude/skills/parloom/SKILL.md');
		await settle();
		expect(screen.getByText('Skill installiert: /home/u/.claude/skills/parloom/SKILL.md').classList.contains('ok-line')).toBe(true);
		expect(mocked.skillStatus).toHaveBeenCalledTimes(2);
		expect(rowText('claudeCode')).toBe('Claude Code · aktiv');
		expect(buttons('claudeCode')[0].disabled).toBe(false);

		await fireEvent.click(buttons('textService')[0]);
		await settle();
		expect(screen.getByText('✓ Erledigt')).toBeTruthy();
	});

	it('exports reveal the returned path; a failure shows the backend text', async () => {
		statuses({ mcpState: mcp({ desktop_available: false }) });
		mocked.exportDesktopExtension.mockResolvedValue('/data/extension/Parloom.mcpb');
		mocked.revealPath.mockResolvedValue(undefined);
		mocked.installCodexMcp.mockRejectedValue('Codex scheint nicht installiert zu sein (~/.codex fehlt).');
		render(Integrations);
		await settle();
		await fireEvent.click(buttons('claudeDesktop')[1]);
		await settle();
		expect(mocked.revealPath).toHaveBeenCalledWith('/data/extension/Parloom.mcpb');
		expect(screen.getByText('✓ Erledigt')).toBeTruthy();
		await fireEvent.click(buttons('codex')[0]);
		await settle();
		expect(screen.getByText('Codex scheint nicht installiert zu sein (~/.codex fehlt).').classList.contains('err-line')).toBe(true);
		expect(mocked.skillStatus).toHaveBeenCalledTimes(2);
	});

	const exports = [
		['the desktop extension', 'claudeDesktop', 1, 'exportDesktopExtension', '/data/extension/Parloom.mcpb'],
		['the skill for other agents', 'other', 0, 'exportSkill', '/data/skill/parloom-skill.zip']
	] as const;
	describe.each(exports)('exporting %s', (_, rowName, at, command, path) => {
		it.each(exportOutcomes(path, 'Finder'))('%s', async (_, outcome) => {
			statuses();
			arrangeExport(outcome, mocked[command], mocked.revealPath);
			render(Integrations);
			await settle();
			await fireEvent.click(buttons(rowName)[at]);
			await settle();
			expectExportShown(outcome);
			expect(screen.getByText(outcome.shown).className).toBe(outcome.exportFailure ? 'err-line' : 'ok-line');
		});
	});

	it('fetches the share command once, again after a failure, and copies it', async () => {
		statuses();
		mocked.shareShortcutCommand.mockRejectedValueOnce('kein Programmpfad').mockResolvedValue('exec "/opt/parloom" --share');
		mocked.openShortcutsApp.mockRejectedValue('kein Kurzbefehle');
		const writeText = vi.fn(async () => undefined);
		Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
		vi.useFakeTimers();
		try {
			render(Integrations);
			await settle();
			const toggle = () => fireEvent.click(buttons('shareSheet')[0]);
			await toggle();
			await settle();
			expect(screen.getByText('kein Programmpfad')).toBeTruthy();
			expect(screen.getByText('…')).toBeTruthy();
			expect(screen.getByRole('button', { name: 'Kopieren' }).hasAttribute('disabled')).toBe(true);
			await toggle();
			expect(buttons('shareSheet')[0].textContent).toBe('Einrichten');
			await toggle();
			await settle();
			expect(screen.getByText('exec "/opt/parloom" --share')).toBeTruthy();
			await toggle();
			await toggle();
			await settle();
			expect(mocked.shareShortcutCommand).toHaveBeenCalledTimes(2);
			await fireEvent.click(screen.getByRole('button', { name: 'Kurzbefehle öffnen' }));
			await settle();
			await fireEvent.click(screen.getByRole('button', { name: 'Kopieren' }));
			await settle();
			expect(writeText).toHaveBeenCalledWith('exec "/opt/parloom" --share');
			expect(screen.getByRole('button', { name: 'Kopiert ✓' })).toBeTruthy();
			await act(() => vi.advanceTimersByTime(1800));
			expect(screen.getByRole('button', { name: 'Kopieren' })).toBeTruthy();
		} finally {
			vi.useRealTimers();
		}
	});

	it('shows the restart hint while either MCP row is active', async () => {
		const hint = 'Claude Desktop / Codex danach neu starten.';
		const cases: [McpStatus, boolean][] = [
			[mcp(), false],
			[mcp({ desktop_configured: true }), true],
			[mcp({ codex_configured: true }), true],
			[mcp({ desktop_available: false, desktop_configured: true }), false]
		];
		for (const [state, shown] of cases) {
			statuses({ mcpState: state });
			const { unmount } = render(Integrations);
			await settle();
			expect(screen.queryByText(hint) !== null, JSON.stringify(state)).toBe(shown);
			unmount();
		}
	});
});
