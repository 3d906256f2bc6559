import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadLanguage, locale, setPlatform } from '$lib/i18n';
import type { HistoryRow } from '$lib/types';
import HistoryView from './HistoryView.svelte';

beforeEach(() => {
	locale.set('de');
	setPlatform('linux');
});

let nextId = 0;
const record = (status: string, extra: Partial<HistoryRow> = {}): HistoryRow => ({
	id: nextId++,
	status,
	ts: Date.now(),
	name: `r${nextId}.pdf`,
	file: `/in/r${nextId}.pdf`,
	...extra
});

function renderView(props: Partial<Parameters<typeof render<typeof HistoryView>>[1]> = {}) {
	const handlers = {
		onSelect: vi.fn((_record: HistoryRow) => {}),
		onCancelQueued: vi.fn((_path: string) => {}),
		onDelete: vi.fn(async (_record: HistoryRow) => {}),
		onRetry: vi.fn(async (_record: HistoryRow) => {})
	};
	const view = render(HistoryView, {
		items: [],
		queued: [],
		retryingIds: new Set<number>(),
		...handlers,
		...props
	});
	return { ...view, ...handlers };
}

const chips = () =>
	screen.queryByRole('group', { name: 'Nach Status filtern' })
		? within(screen.getByRole('group')).getAllByRole('button').map((b) => b.textContent)
		: null;
const count = (container: HTMLElement) => container.querySelector('.count')?.textContent;

describe('HistoryView', () => {
	it('invites the first push when there is nothing at all', () => {
		renderView();
		expect(screen.getByText('Dein Brain ist noch leer.')).toBeTruthy();
		expect(
			screen.getByText('oder im Dateimanager: Rechtsklick auf eine Datei → „Mit Parloom öffnen".')
		).toBeTruthy();
	});

	it('lists the queued files, each cancellable', async () => {
		const { onCancelQueued } = renderView({ queued: ['/in/a.pdf'] });
		const block = screen.getByRole('region', { name: 'Beauftragte Dateien' });
		expect(within(block).getByText('wartet auf die laufende Verarbeitung')).toBeTruthy();
		await fireEvent.click(within(block).getByRole('button', { name: 'Auftrag für a.pdf abbrechen' }));
		expect(onCancelQueued).toHaveBeenCalledWith('/in/a.pdf');
		expect(screen.queryByText('Dein Brain ist noch leer.')).toBeNull();
	});

	it.each([
		['one status', ['ok', 'ok'], null],
		['statuses in the order they first occur', ['failed', 'ok', 'failed', 'weird'], ['Alle', 'Fehlgeschlagen', 'Gepusht', 'weird']],
		['skipped and aborted', ['skipped', 'aborted'], ['Alle', 'Übersprungen', 'Abgebrochen']]
	])('offers filter chips for %s', (_, statuses, expected) => {
		renderView({ items: statuses.map((status) => record(status)) });
		expect(chips()).toEqual(expected);
	});

	it('filters by status and by a search over name, slug and method', async () => {
		const items = [
			record('ok', { name: 'Angebot.pdf', slug: 'angebot', method: 'PDF-OCR' }),
			record('failed', { name: 'Mail.eml', slug: null, method: null }),
			record('ok', { name: 'Notiz.md', slug: 'notiz', method: 'text' })
		];
		const { container } = renderView({ items, onRetry: undefined });
		expect(count(container)).toBe('3 von 3');
		await fireEvent.input(screen.getByRole('searchbox'), { target: { value: '  ocr ' } });
		expect(count(container)).toBe('1 von 3');
		expect(screen.getByText('Angebot.pdf')).toBeTruthy();
		await fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'nichts' } });
		expect(screen.getByText('Keine Treffer für „nichts“.')).toBeTruthy();
		await fireEvent.input(screen.getByRole('searchbox'), { target: { value: '' } });
		await fireEvent.click(screen.getByRole('button', { name: 'Fehlgeschlagen' }));
		expect(count(container)).toBe('1 von 3');
		expect(screen.getByRole('button', { name: 'Fehlgeschlagen' }).getAttribute('aria-pressed')).toBe('true');
		await fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'notiz' } });
		expect(screen.getByText('Keine Treffer für „notiz“.')).toBeTruthy();
	});

	it('says so when the chosen status is gone after a reload', async () => {
		const [ok, failed, skipped] = [record('ok'), record('failed'), record('skipped')];
		const view = renderView({ items: [ok, failed, skipped], onRetry: undefined });
		await fireEvent.click(screen.getByRole('button', { name: 'Fehlgeschlagen' }));
		await view.rerender({ items: [ok, skipped] });
		expect(screen.getByText('Keine Einträge für diese Auswahl.')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Alle' }));
		expect(count(view.container)).toBe('2 von 2');
	});

	it('drops a filter whose chips are gone', async () => {
		const [ok, failed] = [record('ok'), record('failed')];
		const view = renderView({ items: [ok, failed], onRetry: undefined });
		await fireEvent.click(screen.getByRole('button', { name: 'Fehlgeschlagen' }));
		await view.rerender({ items: [ok] });
		expect(count(view.container)).toBe('1 von 1');
	});

	it.each([
		['slug, method and a formatted count', { slug: 's', method: 'pdf', chars: 12345 }, 's · pdf · 12.345 Zeichen'],
		['no slug', { slug: null, method: 'pdf', chars: 0 }, '– · pdf'],
		['nothing', {}, '–']
	])('describes a row with %s', (_, extra, detail) => {
		const { container } = renderView({ items: [record('ok', extra)] });
		expect(container.querySelector('.record .detail')?.textContent).toBe(detail);
	});

	it.each([
		['an error', { status: 'failed', error: 'kaputt' }, 'fehlgeschlagen', 'kaputt'],
		['an aborted skip', { status: 'skipped', aborted: true }, 'übersprungen', 'abgebrochen'],
		['a plain push', { status: 'ok' }, 'gepusht', null]
	])('shows the status of %s with its tooltip', (_, extra, text, tooltip) => {
		const { container } = renderView({ items: [record(extra.status, extra)], onRetry: undefined });
		const pill = container.querySelector('.record .pill')!;
		expect(pill.textContent?.trim()).toBe(text);
		expect(pill.getAttribute('title')).toBe(tooltip);
	});

	it('opens a record on click', async () => {
		const item = record('ok');
		const { onSelect } = renderView({ items: [item] });
		await fireEvent.click(screen.getByRole('button', { name: new RegExp(item.name!) }));
		expect(onSelect).toHaveBeenCalledWith(item);
	});

	describe('deleting from the knowledge base', () => {
		it.each([
			['a pushed record with a slug', { status: 'ok', slug: 'n' }, true],
			['a pushed record without a slug', { status: 'ok', slug: null }, false],
			['a failed record', { status: 'failed', slug: 'n' }, false]
		])('offers a menu on right click for %s: %s', async (_, extra, menu) => {
			const item = record(extra.status, extra);
			renderView({ items: [item], onRetry: undefined });
			const row = screen.getByRole('button', { name: new RegExp(item.name!) });
			expect(row.getAttribute('title')).toBe(menu ? 'Rechtsklick zum Löschen aus dem Gbrain' : null);
			await fireEvent.contextMenu(row);
			expect(screen.queryByRole('menu') !== null).toBe(menu);
		});

		it('asks first, and keeps the menu with the error when deleting fails', async () => {
			const item = record('ok', { slug: 'n' });
			const { onDelete } = renderView({ items: [item] });
			onDelete.mockRejectedValueOnce('Profil nicht gefunden');
			await fireEvent.contextMenu(screen.getByRole('button', { name: new RegExp(item.name!) }));
			await fireEvent.click(screen.getByRole('menuitem', { name: 'Aus dem Gbrain löschen' }));
			expect(screen.getByText('Notiz endgültig aus dem Gbrain löschen?')).toBeTruthy();
			// The question has the focus, so Enter confirms it.
			expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Löschen' }));
			await fireEvent.click(screen.getByRole('button', { name: 'Löschen' }));
			await vi.waitFor(() => expect(screen.getByText('Profil nicht gefunden')).toBeTruthy());
			await fireEvent.click(screen.getByRole('button', { name: 'Löschen' }));
			await vi.waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
			expect(onDelete).toHaveBeenCalledTimes(2);
		});

		it('keeps the menu inside the window', async () => {
			const item = record('ok', { slug: 'n' });
			renderView({ items: [item] });
			await fireEvent.contextMenu(screen.getByRole('button', { name: new RegExp(item.name!) }), {
				clientX: 5000,
				clientY: 2
			});
			const menu = screen.getByRole('menu').closest<HTMLElement>('.menu')!;
			expect(menu.style.left).toBe(`${window.innerWidth - 220}px`);
			expect(menu.style.top).toBe('8px');
		});

		// The Menu key on a focused row sends the row a contextmenu event.
		async function openFromTheKeyboard() {
			const item = record('ok', { slug: 'n' });
			renderView({ items: [item] });
			const row = screen.getByRole('button', { name: new RegExp(item.name!) });
			row.focus();
			await fireEvent.contextMenu(row);
			return { item, row };
		}
		const press = (key: string, options: Partial<KeyboardEventInit> = {}) =>
			fireEvent.keyDown(document.activeElement!, { key, ...options });

		it('takes the focus and keeps it among its items from the keyboard', async () => {
			const { item } = await openFromTheKeyboard();
			const menu = screen.getByRole('menu', { name: item.name! });
			const deleteItem = within(menu).getByRole('menuitem', { name: 'Aus dem Gbrain löschen' });
			expect(document.activeElement).toBe(deleteItem);
			for (const key of ['ArrowDown', 'ArrowUp', 'End', 'Tab']) {
				await press(key);
				expect(document.activeElement).toBe(deleteItem);
			}
			await fireEvent.click(deleteItem);
			const question = screen.getByRole('alertdialog', { name: item.name! });
			expect(question.textContent).toContain('Notiz endgültig aus dem Gbrain löschen?');
			const [cancel, confirm] = within(question).getAllByRole('button');
			expect(document.activeElement).toBe(confirm);
			await press('ArrowLeft');
			expect(document.activeElement).toBe(cancel);
			await press('Tab', { shiftKey: true });
			expect(document.activeElement).toBe(confirm);
			await press('ArrowDown');
			expect(document.activeElement).toBe(cancel);
		});

		it.each([
			['the menu', false],
			['its question', true]
		])('closes %s on Escape and gives the focus back to the row', async (_, asking) => {
			const { row } = await openFromTheKeyboard();
			if (asking) await fireEvent.click(screen.getByRole('menuitem', { name: 'Aus dem Gbrain löschen' }));
			await press('Escape');
			expect(screen.queryByRole('menu')).toBeNull();
			expect(screen.queryByRole('alertdialog')).toBeNull();
			expect(document.activeElement).toBe(row);
		});

		it('closes the menu from its backdrop', async () => {
			const item = record('ok', { slug: 'n' });
			renderView({ items: [item] });
			await fireEvent.contextMenu(screen.getByRole('button', { name: new RegExp(item.name!) }));
			await fireEvent.click(document.querySelector('.menu-backdrop')!);
			expect(screen.queryByRole('menu')).toBeNull();
		});
	});

	describe('retry queue', () => {
		const queue = () => screen.queryByRole('region', { name: 'Fehlgeschlagene Pushes zur Wiedervorlage' });

		it.each([
			['two with retry data', [true, true], true],
			['one with retry data', [true, false], false]
		])('offers "retry all" for %s: %s', (_, retryData, offered) => {
			renderView({ items: retryData.map((has_retry) => record('failed', { has_retry })) });
			expect(within(queue()!).getByText('Wiedervorlage (2)')).toBeTruthy();
			expect(screen.queryByRole('button', { name: 'Alle erneut senden' }) !== null).toBe(offered);
		});

		it('retries all records with retry data at once', async () => {
			const items = [record('failed', { has_retry: true }), record('failed'), record('failed', { has_retry: true })];
			const { onRetry } = renderView({ items });
			await fireEvent.click(screen.getByRole('button', { name: 'Alle erneut senden' }));
			expect(onRetry.mock.calls.map(([r]) => r.id)).toEqual([items[0].id, items[2].id]);
		});

		it('shows the last retry error, else the record error, else an unknown error', async () => {
			const items = [record('failed', { error: 'Gbrain offline' }), record('failed', { error: null })];
			const { onRetry } = renderView({ items });
			const rows = within(queue()!).getAllByRole('listitem');
			expect(rows.map((row) => row.querySelector('.detail')?.textContent?.trim())).toEqual([
				'Gbrain offline',
				'Unbekannter Fehler'
			]);
			onRetry.mockRejectedValueOnce('Nur fehlgeschlagene Pushes koennen erneut gesendet werden');
			await fireEvent.click(within(rows[0]).getByRole('button'));
			await vi.waitFor(() =>
				expect(rows[0].querySelector('.detail')?.textContent?.trim()).toBe(
					'Nur fehlgeschlagene Pushes koennen erneut gesendet werden'
				)
			);
		});

		it('disables the button of a record being retried', () => {
			const items = [record('failed'), record('failed')];
			renderView({ items, retryingIds: new Set([items[1].id]) });
			const buttons = within(queue()!).getAllByRole('button');
			expect(buttons.map((b) => [b.textContent?.trim(), (b as HTMLButtonElement).disabled])).toEqual([
				['Erneut senden', false],
				['Sende erneut …', true]
			]);
		});

		// The labels of a shared text name no file: sent "again" they only fail once more.
		it.each([
			['whose temporary file could not be read', 'shared-text-read'],
			['whose push failed', 'shared-text-1700000000000']
		])('offers no retry for a shared text %s, and says why in the page’s language', async (_, label) => {
			await loadLanguage('fr');
			locale.set('fr');
			const items = [
				record('failed', { file: label, name: 'Geteilter Text', error: 'Temp-Datei nicht lesbar: No such file or directory' }),
				record('failed')
			];
			renderView({ items });
			const [shared, file] = within(document.querySelector('section.retry') as HTMLElement).getAllByRole('listitem');
			expect(within(shared).queryByRole('button')).toBeNull();
			expect(within(shared).getByText("Plus rien à renvoyer : le texte de cet envoi n'a pas été conservé.")).toBeTruthy();
			expect(within(file).getByRole('button', { name: 'Renvoyer' })).toBeTruthy();
		});

		it('is not shown without a retry handler', () => {
			renderView({ items: [record('failed')], onRetry: undefined });
			expect(queue()).toBeNull();
		});
	});

	describe('a long history', () => {
		const rowHeight = 42;
		// jsdom lays nothing out: the list's top follows the document's scroll position here, and
		// the window is 768 pixels high.
		let scrolled = 0;
		const listTop = 120;
		const scroller = () => document.scrollingElement ?? document.documentElement;
		beforeEach(() => {
			scrolled = 0;
			scroller().scrollTop = 0;
			vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
				const box = this.parentElement;
				const boxed = box?.style.overflowY === 'auto';
				const top = !this.classList.contains('virtual-rows') ? 0 : boxed ? -box!.scrollTop : listTop - scroller().scrollTop;
				return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON() {} } as DOMRect;
			});
		});
		afterEach(() => vi.restoreAllMocks());

		const many = (n: number) =>
			Array.from({ length: n }, (_, i) =>
				record(i % 4 === 1 ? 'skipped' : 'ok', { id: n - i, name: `Notiz ${n - i}.md`, slug: `notiz-${n - i}` })
			);
		const rows = (container: HTMLElement) =>
			[...container.querySelectorAll<HTMLButtonElement>('button.record')].map((b) => b.querySelector('.name')!.textContent);
		async function scrollTo(y: number) {
			scrolled = y;
			scroller().scrollTop = scrolled;
			await fireEvent.scroll(window);
		}

		it('renders only the rows in view, and those around them', async () => {
			const { container } = renderView({ items: many(10_000), onRetry: undefined });
			// The rows in the 768 pixels of the window below the list's top, four more below them.
			const first = rows(container);
			expect(first.length).toBe(Math.ceil((768 - listTop) / rowHeight) + 4);
			expect(first[0]).toBe('Notiz 10000.md');
			expect(count(container)).toBe('10000 von 10000');

			await scrollTo(listTop + 5000 * rowHeight);
			const later = rows(container);
			expect(later[0]).toBe(`Notiz ${10_000 - 4996}.md`);
			expect(later).toContain(`Notiz ${10_000 - 5000}.md`);
			expect(later.length).toBeLessThan(50);
			const list = container.querySelector('.virtual-rows') as HTMLElement;
			expect(list.style.height).toBe(`${10_000 * rowHeight}px`);
			expect(list.querySelector('li')?.getAttribute('aria-setsize')).toBe('10000');
		});

		it('moves the focus with Tab past the rendered rows and keeps the focused row while it is away', async () => {
			const { container } = renderView({ items: many(10_000), onRetry: undefined });
			const buttons = () => [...container.querySelectorAll<HTMLButtonElement>('button.record')];
			const last = buttons().at(-1)!;
			const lastName = last.querySelector('.name')!.textContent;
			last.focus();
			const tab = await fireEvent.keyDown(last, { key: 'Tab' });
			expect(tab).toBe(false); // taken over: the next row is not rendered yet
			await tick();
			const focused = document.activeElement as HTMLElement;
			expect(focused.classList.contains('record')).toBe(true);
			const index = Number(lastName!.match(/\d+/)![0]) - 1;
			expect(focused.querySelector('.name')!.textContent).toBe(`Notiz ${index}.md`);
			// The row came into view.
			expect(scroller().scrollTop).toBeGreaterThan(0);

			// Scrolled far away, the focused row stays rendered and focused.
			await scrollTo(listTop + 8000 * rowHeight);
			expect(rows(container)).toContain(`Notiz ${index}.md`);
			expect(document.activeElement).toBe(focused);

			// Shift+Tab from the first record and Tab from the last leave the list as usual.
			await scrollTo(0);
			const top = buttons()[0];
			top.focus();
			expect(await fireEvent.keyDown(top, { key: 'Tab', shiftKey: true })).toBe(true);
		});

		it('searches and filters all records, not only the rendered ones', async () => {
			const { container } = renderView({ items: many(10_000), onRetry: undefined });
			await fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'NOTIZ 12' } });
			// 12, 120–129, 1200–1299: 111 records, of which a quarter are skipped.
			expect(count(container)).toBe('111 von 10000');
			expect(rows(container)[0]).toBe('Notiz 1299.md');
			await fireEvent.click(within(screen.getByRole('group')).getByRole('button', { name: 'Übersprungen' }));
			const skipped = many(10_000).filter((r) => r.status === 'skipped' && / 12/.test(r.name ?? ''));
			expect(count(container)).toBe(`${skipped.length} von 10000`);
			expect(rows(container).every((name) => skipped.some((r) => r.name === name))).toBe(true);
			await fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'nichts' } });
			expect(screen.getByText('Keine Treffer für „nichts“.')).toBeTruthy();
		});

		it('windows the retry queue too, in a box of five rows', async () => {
			const failed = Array.from({ length: 3000 }, (_, i) => record('failed', { has_retry: true, name: `f${i}` }));
			renderView({ items: failed });
			const block = screen.getByRole('region', { name: 'Fehlgeschlagene Pushes zur Wiedervorlage' });
			expect(within(block).getByText('Wiedervorlage (3000)')).toBeTruthy();
			const names = () => [...block.querySelectorAll('.row .name')].map((n) => n.textContent);
			expect(names()).toEqual(Array.from({ length: 5 + 4 }, (_, i) => `f${i}`));
			const box = block.querySelector('.virtual-box') as HTMLElement;
			box.scrollTop = 1000 * rowHeight;
			await fireEvent.scroll(box);
			expect(names()).toEqual(Array.from({ length: 4 + 5 + 4 }, (_, i) => `f${996 + i}`));
		});
	});
});
