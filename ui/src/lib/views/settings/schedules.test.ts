import { describe, expect, it } from 'vitest';
import type { ScheduledReport } from '$lib/types';
import {
	canTestReport,
	cleanBlacklist,
	deliveriesOf,
	deliveryLine,
	newReport,
	reportTestArgs,
	reportTestLine
} from './schedules';

const report = (fields: Partial<ScheduledReport> = {}): ScheduledReport => ({ ...newReport(), id: 'r1', ...fields });

describe('report test button', () => {
	it.each([
		['question report with a question', { question: 'Was lief?' }, false, true],
		['question report with only spaces', { question: '   ' }, false, false],
		['knowledge report without question', { kind: 'knowledge', question: '' }, false, true],
		['while this report is tested', { question: 'Was lief?' }, true, false]
	])('%s: enabled %s', (_name, fields, testing, enabled) => {
		expect(canTestReport(report(fields), testing)).toBe(enabled);
	});

	it('sends the unsaved card: label trimmed or "Bericht", question as typed, webhook trimmed', () => {
		expect(
			reportTestArgs(report({ label: '  Woche ', question: ' Was? ', webhook_url: ' https://hook ', frequency: 'daily' }))
		).toEqual(['r1', 'Woche', ' Was? ', 'https://hook', '', 'daily']);
		expect(reportTestArgs(report({ label: '   ', kind: 'knowledge', frequency: '' }))).toEqual([
			'r1',
			'Bericht',
			'',
			'',
			'knowledge',
			''
		]);
	});

	it('a new report is a weekly Monday 08:00 question report, switched on, with its own id', () => {
		const a = newReport();
		expect(a).toMatchObject({ label: '', question: '', webhook_url: '', kind: '', frequency: 'weekly', weekday: 1, hour: 8, enabled: true });
		expect(a.id).not.toBe(newReport().id);
	});
});

describe('report lines', () => {
	const words = { ok: 'Webhook zugestellt', fail: (error: string) => `Webhook-Fehler: ${error}` };
	it.each([
		[null, '', { ok: true, text: '/d/r.md' }],
		[true, '', { ok: true, text: '/d/r.md · Webhook zugestellt' }],
		[false, 'HTTP 500', { ok: false, text: '/d/r.md · Webhook-Fehler: HTTP 500' }]
	])('webhook %s gives %j', (webhook_ok, webhook_detail, line) => {
		expect(reportTestLine({ path: '/d/r.md', webhook_ok, webhook_detail }, words)).toEqual(line);
	});

	const deliveryWords = {
		ok: (when: string) => `zugestellt ${when}`,
		fail: (when: string, error: string) => `fehlgeschlagen (${when}) — ${error}`,
		when: (seconds: number) => `@${seconds}`
	};
	const log = deliveriesOf({
		r1: { when: 10, ok: true, detail: '' },
		r2: { when: 20, ok: false, detail: 'HTTP 404', extra: 1 },
		r3: { when: 'gestern', ok: true, detail: '' }
	});

	it.each([
		['a delivered report', report({ webhook_url: 'https://a' }), { ok: true, text: 'zugestellt @10' }],
		['a failed one', report({ id: 'r2', webhook_url: 'https://a' }), { ok: false, text: 'fehlgeschlagen (@20) — HTTP 404' }],
		['one whose webhook was cleared', report({ webhook_url: '  ' }), null],
		['one never delivered', report({ id: 'r9', webhook_url: 'https://a' }), null],
		['one with a broken entry', report({ id: 'r3', webhook_url: 'https://a' }), null],
		['a report id named like an object member', report({ id: 'constructor', webhook_url: 'https://a' }), null]
	])('%s', (_name, card, line) => {
		expect(deliveryLine(card, log, deliveryWords)).toEqual(line);
	});

	it('a delivery log that is no object reads as empty', () => {
		expect(deliveriesOf(null)).toEqual({});
		expect(deliveriesOf([1])).toEqual({});
	});
});

describe('context agent block list', () => {
	it.each([
		['com.a\n\n  com.b  \n', ['com.a', 'com.b']],
		['\r\ncom.a\r\n', ['com.a']],
		['   \n', []]
	])('%j is kept as %j', (text, list) => {
		expect(cleanBlacklist(text)).toEqual(list);
	});
});
