// The settings page with a large record: 100 knowledge bases, 100 AI endpoints, 500 question
// and 200 draft templates. Measures, in the running application, the time from the gear to the
// rendered page, a keystroke in a field, and a save's round trip from the button to "saved".
// Run: node bench/settings_page.mjs [rounds]  (after scripts/build.sh)
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { invoke, startParloom } from '../e2e/harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const app = await startParloom();

function record(base) {
	const s = structuredClone(base);
	s.gbrain_profiles = Array.from({ length: 100 }, (_, i) => ({
		...base.gbrain_profiles[0],
		id: `kb-${i}`,
		name: `Wissensbasis ${i}`,
		url: i === 0 ? base.gbrain_profiles[0].url : `https://brain-${i}.example.com/mcp`,
		token: `token-${i}`
	}));
	s.default_gbrain = 'kb-0';
	const providers = ['claude', 'azure', 'openai', 'ollama', 'zeroentropy', 'voyage'];
	s.ai_endpoints = Array.from({ length: 100 }, (_, i) => ({
		id: `ep-${i}`,
		name: `Endpunkt ${i}`,
		provider: providers[i % providers.length],
		base_url: `https://ai-${i}.example.com/v1`,
		api_key: `key-${i}`,
		auth_token: '',
		model: `model-${i}`
	}));
	s.scope_processing = { endpoint_id: 'ep-0', model: '' };
	s.filetype_rules = Array.from({ length: 20 }, (_, i) => ({ suffixes: `.x${i}`, profile: 'ep-0' }));
	s.question_templates = Array.from({ length: 500 }, (_, i) => ({
		label: `Vorlage ${i}`,
		question: `Was steht in meinen Notizen zu Thema ${i}?`
	}));
	s.draft_templates = Array.from({ length: 200 }, (_, i) => ({
		id: `draft-${i}`,
		label: `Entwurf ${i}`,
		body: `# Titel ${i}\n\n**Kunde:** [Kunde]\n\n## Leistungen\n[Leistungen] …\n`.repeat(4)
	}));
	return s;
}

const median = (values) => {
	const sorted = [...values].sort((a, b) => a - b);
	return +sorted[Math.floor(sorted.length / 2)].toFixed(1);
};
const spread = (values) => [Math.min(...values), Math.max(...values)].map((v) => +v.toFixed(1));

try {
	const { page, home } = app;
	const current = await invoke(page, 'get_settings');
	const big = record(current.value);
	const file = join(home, 'Library/Application Support/de.halvard.parloom/settings.json');
	mkdirSync(join(file, '..'), { recursive: true });
	const saved = await invoke(page, 'save_settings', { settings: big });
	if (!saved.ok) throw new Error(saved.error);

	const results = await page.evaluate(async (n) => {
		const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
		const until = (test) =>
			new Promise((resolve) => {
				if (test()) return resolve();
				const observer = new MutationObserver(() => {
					if (test()) {
						observer.disconnect();
						resolve();
					}
				});
				observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
			});
		const gear = document.querySelector('.toolbar .gear');
		const open = [];
		for (let i = 0; i < n; i++) {
			if (document.querySelector('.settings-page')) {
				gear.click();
				await until(() => !document.querySelector('.settings-page'));
				await frame();
			}
			const start = performance.now();
			gear.click();
			await until(() => document.querySelectorAll('.draft-template').length === 200);
			await frame();
			open.push(performance.now() - start);
		}

		// A keystroke: the input's handlers, the page's update, and the style and layout it causes.
		// In the open card of a knowledge base (its title and the push-target choice
		// follow it) and in a question template.
		// The next task after the input's handlers, the page's update and any rendering work that
		// comes first (a message, not a timer: nested timers are clamped to 4 ms).
		const channel = new MessageChannel();
		const settle = () =>
			new Promise((r) => {
				channel.port1.onmessage = () => r();
				channel.port2.postMessage(null);
			});
		const keystroke = async (input) => {
			const times = [];
			for (let i = 0; i < 30; i++) {
				const start = performance.now();
				input.value += 'x';
				input.dispatchEvent(new Event('input', { bubbles: true }));
				await settle();
				// Style and layout of the changed page, as the next frame needs them.
				document.body.getBoundingClientRect();
				times.push(performance.now() - start);
				await frame();
			}
			return times;
		};
		document.querySelector('.profile-card .card-title').click();
		await settle();
		const profileName = document.querySelector('.profile-card.open .card-body input[type=text]');
		const profileKeys = await keystroke(profileName);
		const templateKeys = await keystroke(document.querySelector('.question-template input'));

		const save = document.querySelector('.settings-footer button');
		const saves = [];
		for (let i = 0; i < n; i++) {
			const start = performance.now();
			save.click();
			await until(() => save.textContent.includes('✓'));
			saves.push(performance.now() - start);
			// Back to the idle button before the next round.
			await until(() => !save.textContent.includes('✓'));
		}
		return { open, profileKeys, templateKeys, saves };
	}, rounds);

	console.log(
		JSON.stringify(
			{
				record: '100 profiles, 100 endpoints, 500 question and 200 draft templates',
				open_to_rendered_ms: { median: median(results.open), range: spread(results.open) },
				keystroke_profile_name_ms: { median: median(results.profileKeys), range: spread(results.profileKeys) },
				keystroke_question_template_ms: {
					median: median(results.templateKeys),
					range: spread(results.templateKeys)
				},
				save_round_trip_ms: { median: median(results.saves), range: spread(results.saves) }
			},
			null,
			1
		)
	);
} finally {
	await app.stop();
}
