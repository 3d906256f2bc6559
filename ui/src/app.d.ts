// See https://svelte.dev/docs/kit/types#app.d.ts

declare global {
	namespace App {
		// interface Error {}
		// interface Locals {}
		// interface PageData {}
		// interface PageState {}
		// interface Platform {}
	}

	/** Installed by the Qt shell before any page script runs. */
	interface ParloomBridge {
		/** Resolves with the command's JSON result; rejects with the backend's error text. */
		invoke(name: string, args: object): Promise<unknown>;
		/** Resolves with a function that ends this one subscription. */
		listen(event: string, callback: (payload: unknown) => void): Promise<() => void>;
		/** The shell's services for this page (dialogs, opener, its window); rejects with the error text. */
		service(name: string, args: object): Promise<unknown>;
		/** Native file drops on this page's window. */
		onFileDrop(callback: (drop: { type: string; paths: string[] }) => void): Promise<() => void>;
		appVersion(): Promise<string>;
	}

	interface Window {
		// Optional: a page opened in an ordinary browser has no shell behind it.
		__parloom?: ParloomBridge;
	}
}

export {};
