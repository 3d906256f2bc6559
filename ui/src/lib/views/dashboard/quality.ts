// The Quality Boost's plans and the answers it saves.

export interface QualityQuestion {
	topic?: string;
	question: string;
}

export interface QualityItem {
	topic: string | undefined;
	question: string;
	answer: string;
}

/** Minutes and about how many questions each plan asks for. */
export const plans: readonly { minutes: number; count: number }[] = [
	{ minutes: 5, count: 4 },
	{ minutes: 10, count: 7 },
	{ minutes: 15, count: 10 }
];

export function questionsOf(result: unknown): QualityQuestion[] {
	if (typeof result !== 'object' || result === null) return [];
	const list = (result as { questions?: unknown }).questions;
	if (!Array.isArray(list)) return [];
	return list.filter(
		(item): item is QualityQuestion =>
			typeof item === 'object' && item !== null && typeof item.question === 'string'
	);
}

/** Every answered question, in question order, with its answer trimmed. */
export function answeredItems(
	questions: readonly QualityQuestion[],
	answers: readonly string[]
): QualityItem[] {
	const items: QualityItem[] = [];
	questions.forEach((question, index) => {
		const answer = (answers[index] ?? '').trim();
		if (answer !== '') items.push({ topic: question.topic, question: question.question, answer });
	});
	return items;
}

/** How many answers the engine says it saved, else how many were sent. */
export function savedCount(result: unknown, sent: number): number {
	if (typeof result === 'object' && result !== null) {
		const saved = (result as { saved?: unknown }).saved;
		if (typeof saved === 'number') return saved;
	}
	return sent;
}
