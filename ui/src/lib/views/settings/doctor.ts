// Reading GBrain's self-test: its score and status, and the checks that are not fine. The list
// of checks has no fixed key, so every list of objects with a "status" member counts.

export interface DoctorReport {
	score: number;
	status: string;
	issues: { name: string; text: string }[];
}

const fineStatuses = ['ok', 'pass', 'skip', 'skipped'];

type Check = { name?: unknown; status?: unknown; message?: unknown };

const isCheck = (value: unknown): value is Check =>
	typeof value === 'object' && value !== null && !Array.isArray(value) && 'status' in value;

const textOf = (value: unknown) => (typeof value === 'string' ? value : value == null ? '' : String(value));

export function doctorReport(value: unknown): DoctorReport {
	const record = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
	const health = Number(record.health_score);
	const status = textOf(record.status);
	const checks = Object.values(record)
		.filter(Array.isArray)
		.flatMap((list) => list.filter(isCheck));
	return {
		score: Number.isFinite(health) ? Math.round(health * 100) : 0,
		status: status || '?',
		issues: checks
			.filter((check) => !fineStatuses.includes(textOf(check.status)))
			.map((check) => ({
				name: textOf(check.name),
				text: textOf(check.message) || textOf(check.status)
			}))
	};
}
