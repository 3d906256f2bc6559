import { describe, expect, it } from 'vitest';
import { schemaView } from './schema';

describe('schemaView', () => {
	it('shows a clean pack with its distribution', () => {
		const view = schemaView({
			pack: { pack_name: 'core', version: '2', page_types_count: 9, link_types_count: 4 },
			stats: { aggregate: { by_type: [{ type: 'person', count: 3 }, { type: 'note', count: 10 }] } },
			orphans: { orphan_count: 0 },
			lint: { errors: [], warnings: [] }
		});
		expect(view).toEqual({
			pack: { label: 'core@2', types: 9, links: 4, clean: true },
			packError: '',
			distribution: [
				{ type: 'person', count: '3' },
				{ type: 'note', count: '10' }
			],
			orphans: 0,
			warningCount: 0,
			warnings: []
		});
	});

	it('counts 12 warnings and lists the first 5, by type or rule', () => {
		const warnings = Array.from({ length: 12 }, (_, i) =>
			i === 0 ? { rule: 'r0', message: 'm0' } : { type: `t${i}`, rule: 'x', message: `m${i}` }
		);
		const view = schemaView({ pack: {}, lint: { warnings } });
		expect(view.warningCount).toBe(12);
		expect(view.warnings).toEqual([
			{ label: 'r0', message: 'm0' },
			...[1, 2, 3, 4].map((i) => ({ label: `t${i}`, message: `m${i}` }))
		]);
		expect(view.pack).toEqual({ label: '@', types: 0, links: 0, clean: true });
	});

	it.each([
		['lint errors', { lint: { errors: ['e'] } }],
		['orphans', { orphans: { orphan_count: 2 } }]
	])('is not clean with %s', (_, extra) => {
		expect(schemaView({ pack: { pack_name: 'core' }, ...extra }).pack?.clean).toBe(false);
	});

	it('shows only the error of an answer without a pack, and what else is there', () => {
		const view = schemaView({
			pack_error: 'kein Pack',
			stats: { aggregate: { by_type: [{ type: 'note', count: 1 }] } }
		});
		expect(view.pack).toBeNull();
		expect(view.packError).toBe('kein Pack');
		expect(view.distribution).toEqual([{ type: 'note', count: '1' }]);
		expect(schemaView({ error: 'E', pack_error: 'P' }).packError).toBe('E');
		expect(schemaView(null)).toMatchObject({ pack: null, packError: '', distribution: [], orphans: 0 });
	});
});
