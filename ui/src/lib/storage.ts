// Page-local storage. Storage that is missing, full or refused never fails a view: a read then
// finds nothing and a write or removal is simply not kept.

export function readStored(key: string, storage?: Storage): string | null {
	try {
		return (storage ?? window.localStorage).getItem(key);
	} catch {
		return null;
	}
}

export function writeStored(key: string, value: string, storage?: Storage): void {
	try {
		(storage ?? window.localStorage).setItem(key, value);
	} catch {
		// The view works without it.
	}
}

export function removeStored(key: string, storage?: Storage): void {
	try {
		(storage ?? window.localStorage).removeItem(key);
	} catch {
		// The view works without it.
	}
}
