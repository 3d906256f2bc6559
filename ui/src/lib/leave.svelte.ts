// Leaving a view or an editor that holds unsaved changes: the view asks the user (save, discard,
// stay) in its own sheet, and the window shows another view only once every view agreed.

export type LeaveChoice = 'save' | 'discard' | 'stay';

/** The one question a view with unsaved changes asks; a second ask while it waits is a "stay". */
export class LeaveQuestion {
	open = $state(false);
	#answer: ((choice: LeaveChoice) => void) | null = null;

	ask(): Promise<LeaveChoice> {
		if (this.#answer) return Promise.resolve('stay');
		this.open = true;
		return new Promise((resolve) => (this.#answer = resolve));
	}

	answer(choice: LeaveChoice): void {
		const resolve = this.#answer;
		this.#answer = null;
		this.open = false;
		resolve?.(choice);
	}
}

/**
 * Settles `question` for unsaved changes: true when the way on is free (nothing unsaved, the
 * changes saved or discarded), false when the user stays. Without changes it answers at once.
 */
export function leaveWith(
	question: LeaveQuestion,
	unsaved: boolean,
	save: () => Promise<boolean>,
	discard: () => void
): true | Promise<boolean> {
	if (!unsaved) return true;
	return question.ask().then((choice) => {
		if (choice === 'save') return save();
		if (choice === 'discard') discard();
		return choice === 'discard';
	});
}

/** Whether a view may be left: true at once, or the user's answer. */
export type LeaveGuard = () => true | Promise<boolean>;

const guards = new Set<LeaveGuard>();

/** Holds the window's view changes back while `guard` says no; the returned function lets go. */
export function guardLeave(guard: LeaveGuard): () => void {
	guards.add(guard);
	return () => guards.delete(guard);
}

/** Runs `go` once every mounted view may be left: at once when none holds unsaved changes. */
export function whenLeft(go: () => void): void {
	const answers = [...guards].map((guard) => guard());
	if (answers.every((answer) => answer === true)) {
		go();
		return;
	}
	Promise.all(answers).then((all) => all.every(Boolean) && go());
}
