// The only way pages reach the backend. Failures surface as the backend's own
// error text so a page can show it as is.

const NO_BRIDGE =
	'The Parloom backend is not available: this page only works inside the Parloom app.';

function errorText(reason: unknown): string {
	if (typeof reason === 'string') return reason;
	if (reason instanceof Error) return reason.message;
	return String(reason);
}

async function withBridge<R>(use: (bridge: ParloomBridge) => Promise<R>): Promise<R> {
	// typeof guard: prerendering imports this module where there is no window.
	const bridge = typeof window === 'undefined' ? undefined : window.__parloom;
	if (!bridge) throw NO_BRIDGE;
	try {
		return await use(bridge);
	} catch (reason) {
		throw errorText(reason);
	}
}

/**
 * Builds a command's argument object for a wrapper. A parameter the caller left
 * undefined must not reach the backend as a key; null is a value and stays.
 */
export function commandArgs(args: Record<string, unknown>): Record<string, unknown> {
	return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== undefined));
}

export function invokeCommand<T = unknown>(
	name: string,
	args: Record<string, unknown> = {}
): Promise<T> {
	return withBridge((bridge) => bridge.invoke(name, args) as Promise<T>);
}

export function listenEvent<P = unknown>(
	event: string,
	callback: (payload: P) => void
): Promise<() => void> {
	return withBridge((bridge) => bridge.listen(event, (payload) => callback(payload as P)));
}

export function readAppVersion(): Promise<string> {
	return withBridge((bridge) => bridge.appVersion()).catch(() => '');
}

export function generateMcpHttpToken(): Promise<string> {
	return invokeCommand<string>('generate_mcp_http_token', {});
}
