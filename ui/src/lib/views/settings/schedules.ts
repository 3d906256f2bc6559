// The decisions of the schedule sections: a new report, whether and how a report is tested,
// what its test and its last delivery read, and the context agent's block list.

import type { DeliveryStatus, ResultLine, RunReportResult, ScheduledReport } from '$lib/types';

export function newReport(): ScheduledReport {
	return {
		id: crypto.randomUUID(),
		label: '',
		question: '',
		webhook_url: '',
		kind: '',
		frequency: 'weekly',
		weekday: 1,
		hour: 8,
		enabled: true
	};
}

export const isKnowledge = (report: ScheduledReport) => report.kind === 'knowledge';

/** Monday first, numbered as the schedule counts them. */
export const weekdays: readonly { value: number; key: string }[] = [
	'mon',
	'tue',
	'wed',
	'thu',
	'fri',
	'sat',
	'sun'
].map((day, index) => ({ value: index + 1, key: `reports.${day}` }));

export const hours: readonly { value: number; label: string }[] = Array.from({ length: 24 }, (_, hour) => ({
	value: hour,
	label: `${String(hour).padStart(2, '0')}:00`
}));

/** A question report needs a question; the knowledge report asks none. */
export function canTestReport(report: ScheduledReport, testing: boolean): boolean {
	return !testing && (isKnowledge(report) || (report.question ?? '').trim() !== '');
}

/** `run_report_now`'s arguments after the profile, from the unsaved copy. */
export function reportTestArgs(report: ScheduledReport): [string, string, string, string, string, string] {
	return [
		report.id,
		(report.label ?? '').trim() || 'Bericht',
		report.question ?? '',
		(report.webhook_url ?? '').trim(),
		report.kind ?? '',
		report.frequency ?? ''
	];
}

export interface WebhookWords {
	ok: string;
	fail: (error: string) => string;
}

/** The file's path and how its webhook went; only a failed webhook makes the line a failure. */
export function reportTestLine(result: RunReportResult, words: WebhookWords): ResultLine {
	if (result.webhook_ok === null || result.webhook_ok === undefined) return { ok: true, text: result.path };
	return result.webhook_ok
		? { ok: true, text: `${result.path} · ${words.ok}` }
		: { ok: false, text: `${result.path} · ${words.fail(result.webhook_detail)}` };
}

/** A `report_delivery_status` answer, leaving out entries that are not deliveries. */
export function deliveriesOf(value: unknown): Record<string, DeliveryStatus> {
	const map: Record<string, DeliveryStatus> = {};
	if (typeof value !== 'object' || value === null || Array.isArray(value)) return map;
	for (const [id, entry] of Object.entries(value as Record<string, unknown>)) {
		const status = entry as Partial<DeliveryStatus> | null;
		if (
			typeof status?.when === 'number' &&
			typeof status.ok === 'boolean' &&
			typeof status.detail === 'string'
		) {
			map[id] = { when: status.when, ok: status.ok, detail: status.detail };
		}
	}
	return map;
}

export interface DeliveryWords {
	ok: (when: string) => string;
	fail: (when: string, error: string) => string;
	/** Unix seconds as the page's date and time. */
	when: (seconds: number) => string;
}

/** The last webhook delivery of a report that has a webhook, or nothing. */
export function deliveryLine(
	report: ScheduledReport,
	deliveries: Record<string, DeliveryStatus>,
	words: DeliveryWords
): ResultLine | null {
	if ((report.webhook_url ?? '').trim() === '') return null;
	const status = Object.prototype.hasOwnProperty.call(deliveries, report.id) ? deliveries[report.id] : undefined;
	if (!status) return null;
	const when = words.when(status.when);
	return status.ok ? { ok: true, text: words.ok(when) } : { ok: false, text: words.fail(when, status.detail) };
}

/** The polling intervals offered, in seconds. */
export const agentIntervals: readonly number[] = [1, 3, 5, 10];

/** One bundle id per line: each trimmed, blank lines dropped. */
export function cleanBlacklist(text: string): string[] {
	return text
		.split('\n')
		.map((line) => line.trim())
		.filter((line) => line !== '');
}
