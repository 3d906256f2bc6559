import { render } from '@testing-library/svelte';
import { beforeEach, expect, it } from 'vitest';
import { locale } from './i18n';
import StatusPill from './StatusPill.svelte';

beforeEach(() => locale.set('de'));

it.each([
	['beauftragt', 'beauftragt', 'queued'],
	['extrahiert', 'extrahiert …', 'busy'],
	['vorschau', 'Vorschau', 'busy'],
	['gepusht', 'gepusht', 'ok'],
	['ok', 'gepusht', 'ok'],
	['übersprungen', 'übersprungen', 'muted'],
	['skipped', 'übersprungen', 'muted'],
	['fehlgeschlagen', 'fehlgeschlagen', 'err'],
	['failed', 'fehlgeschlagen', 'err'],
	['wartet', 'wartet', 'muted'],
	['constructor', 'constructor', 'muted'],
	['anders', 'anders', 'muted']
])('shows %s as "%s" (%s)', (status, text, kind) => {
	const { container } = render(StatusPill, { status, error: 'kaputt' });
	const pill = container.querySelector('.pill')!;
	expect(pill.textContent?.trim()).toBe(text);
	expect(pill.classList.contains(kind)).toBe(true);
	expect(pill.getAttribute('title')).toBe('kaputt');
});

it('has no tooltip without an error', () => {
	const { container } = render(StatusPill, { status: 'ok' });
	expect(container.querySelector('.pill')!.hasAttribute('title')).toBe(false);
});
