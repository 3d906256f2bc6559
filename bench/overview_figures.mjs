// The overview's figures over a 100,000-record history, as the page computes them on every
// history change. Run: node bench/overview_figures.mjs  (after npm ci in ui/)
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const ts = require('typescript');
const source = readFileSync(new URL('../ui/src/lib/views/dashboard/figures.ts', import.meta.url), 'utf8');
const { outputText } = ts.transpileModule(source, {
	compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 }
});
const figures = await import(`data:text/javascript,${encodeURIComponent(outputText)}`);

const now = Date.now();
const methods = ['claude-sonnet (via PDF)', 'markdown', 'gpt-4o, Bildbeschreibung', 'text', 'audio', 'html', null];
const history = Array.from({ length: 100000 }, (_, i) => ({
	id: i,
	status: i % 10 === 3 ? 'failed' : i % 10 === 7 ? 'skipped' : 'ok',
	ts: now - i * 60000,
	name: `Notiz ${i}.md`,
	method: methods[i % methods.length],
	chars: 600
}));

const run = () => {
	const pushes = figures.pushFigures(history, now);
	figures.compactNumber(pushes.chars, 'de');
	figures.modelUsage(history);
	history.slice(0, 5);
};
for (let i = 0; i < 10; i++) run();
const times = [];
for (let i = 0; i < 50; i++) {
	const start = performance.now();
	run();
	times.push(performance.now() - start);
}
times.sort((a, b) => a - b);
console.log(
	JSON.stringify({ rows: history.length, median_ms: +times[25].toFixed(2), max_ms: +times[49].toFixed(2) })
);
