// A subscription that a component holds while it is mounted. The registration may answer after
// the component has gone; the subscription then ends at once instead of leaking.

export function subscribe(register: () => Promise<() => void>): () => void {
	let ended = false;
	let unlisten: (() => void) | undefined;
	register().then(
		(stop) => {
			if (ended) stop();
			else unlisten = stop;
		},
		(reason) => console.error('Listener-Registrierung fehlgeschlagen:', reason)
	);
	return () => {
		ended = true;
		unlisten?.();
	};
}
