// The document workshop's templates and the prompt that asks a knowledge base to fill one.

import type { DraftTemplate } from '$lib/types';

export type BuiltinKey = 'angebot' | 'statusbericht' | 'kundenbrief' | 'projektzusammenfassung';

export const builtinKeys: readonly BuiltinKey[] = [
	'angebot',
	'statusbericht',
	'kundenbrief',
	'projektzusammenfassung'
];

const lines = (...parts: string[]) => parts.join('\n');

const germanBodies: Record<BuiltinKey, string> = {
	angebot: lines(
		'# Angebot: [Vorhaben]',
		'',
		'**An:** [Kunde]',
		'**Datum:** [Datum]',
		'',
		'## Ausgangslage',
		'[Ausgangslage und Ziel des Kunden]',
		'',
		'## Leistungen',
		'[Leistungen mit kurzer Beschreibung]',
		'',
		'## Zeitplan',
		'[Meilensteine und Termine]',
		'',
		'## Konditionen',
		'[Preise, Zahlungsbedingungen, Gültigkeit]',
		'',
		'## Nächste Schritte',
		'[Was der Kunde tun soll]'
	),
	statusbericht: lines(
		'# Statusbericht: [Projekt]',
		'',
		'**Berichtszeitraum:** [Zeitraum]',
		'',
		'## Zusammenfassung',
		'[Gesamtlage in 3 Sätzen]',
		'',
		'## Fortschritt',
		'[Was erreicht wurde, mit Zahlen wo möglich]',
		'',
		'## Risiken & Entscheidungen',
		'[Offene Risiken und anstehende Entscheidungen]',
		'',
		'## Nächste Schritte',
		'[Was als Nächstes passiert, mit Verantwortlichen]'
	),
	kundenbrief: lines(
		'# Schreiben an [Kunde]',
		'',
		'**Betreff:** [Betreff]',
		'',
		'Sehr geehrte(r) [Ansprechpartner],',
		'',
		'[Anlass des Schreibens]',
		'',
		'[Kernaussage mit den wichtigsten Fakten]',
		'',
		'[Nächster Schritt oder Bitte an den Kunden]',
		'',
		'Mit freundlichen Grüßen',
		'[Absender]'
	),
	projektzusammenfassung: lines(
		'# Projektzusammenfassung: [Projekt]',
		'',
		'## Auftrag & Ziel',
		'[Worum es ging und was erreicht werden sollte]',
		'',
		'## Verlauf',
		'[Wichtigste Etappen in zeitlicher Folge]',
		'',
		'## Ergebnisse',
		'[Was herauskam, mit Zahlen wo möglich]',
		'',
		'## Offene Punkte',
		'[Was noch zu tun ist]',
		'',
		'## Beteiligte',
		'[Personen und ihre Rollen]'
	)
};

const englishBodies: Record<BuiltinKey, string> = {
	angebot: lines(
		'# Proposal: [project]',
		'',
		'**To:** [client]',
		'**Date:** [date]',
		'',
		'## Starting point',
		'[client situation and goal]',
		'',
		'## Services',
		'[services with a short description]',
		'',
		'## Timeline',
		'[milestones and dates]',
		'',
		'## Terms',
		'[prices, payment terms, validity]',
		'',
		'## Next steps',
		'[what the client should do]'
	),
	statusbericht: lines(
		'# Status report: [project]',
		'',
		'**Period:** [period]',
		'',
		'## Summary',
		'[overall picture in 3 sentences]',
		'',
		'## Progress',
		'[what was achieved, with numbers where possible]',
		'',
		'## Risks & decisions',
		'[open risks and pending decisions]',
		'',
		'## Next steps',
		'[what happens next, with owners]'
	),
	kundenbrief: lines(
		'# Letter to [client]',
		'',
		'**Subject:** [subject]',
		'',
		'Dear [contact],',
		'',
		'[reason for writing]',
		'',
		'[key message with the most important facts]',
		'',
		'[next step or request to the client]',
		'',
		'Kind regards',
		'[sender]'
	),
	projektzusammenfassung: lines(
		'# Project summary: [project]',
		'',
		'## Mission & goal',
		'[what it was about and what it should achieve]',
		'',
		'## Course',
		'[main stages in order]',
		'',
		'## Results',
		'[what came out of it, with numbers where possible]',
		'',
		'## Open items',
		'[what is still to do]',
		'',
		'## People',
		'[people and their roles]'
	)
};

export function isEnglish(locale: string): boolean {
	return locale.startsWith('en');
}

export function builtinBody(key: BuiltinKey, locale: string): string {
	return (isEnglish(locale) ? englishBodies : germanBodies)[key];
}

export type { DraftTemplate };

/** The settings' templates that have both a label and a body. */
export function customTemplates(value: unknown): DraftTemplate[] {
	if (!Array.isArray(value)) return [];
	return value.filter(
		(item): item is DraftTemplate =>
			typeof item === 'object' &&
			item !== null &&
			typeof item.label === 'string' &&
			typeof item.body === 'string' &&
			item.label.trim() !== '' &&
			item.body.trim() !== ''
	);
}

export interface Choice {
	body: string;
	/** The label text key of a built-in template, or the custom template's own label. */
	labelKey?: string;
	label?: string;
}

/** What a select value names; a custom template that is gone gives an empty body. */
export function resolveChoice(value: string, custom: readonly DraftTemplate[], locale: string): Choice {
	if (value.startsWith('builtin:')) {
		const key = value.slice('builtin:'.length) as BuiltinKey;
		if (builtinKeys.includes(key)) return { body: builtinBody(key, locale), labelKey: `draft.tpl.${key}` };
	} else if (value.startsWith('custom:')) {
		const id = value.slice('custom:'.length);
		const template = custom.find((item) => item.id === id);
		if (template) return { body: template.body, label: template.label };
	}
	return { body: '' };
}

export function draftPrompt(body: string, assignment: string, locale: string): string {
	const task = assignment.trim();
	if (isEnglish(locale)) {
		return lines(
			'Create a document draft from my second brain. Template (Markdown; fill the bracketed placeholders, keep the structure and headings):',
			'---',
			body,
			'---',
			`Assignment/context: ${task}`,
			'Fill the template completely using verified knowledge from my notes. Where knowledge is missing, keep a placeholder and mark it "[open: ...]" instead of inventing facts. Output ONLY the finished document as Markdown, no introduction.'
		);
	}
	return lines(
		'Erstelle einen Dokument-Entwurf aus meinem Second Brain. Vorlage (Markdown; fülle die Platzhalter in eckigen Klammern, behalte Struktur und Überschriften bei):',
		'---',
		body,
		'---',
		`Auftrag/Kontext: ${task}`,
		'Fülle die Vorlage vollständig mit belegtem Wissen aus meinen Notizen. Wo Wissen fehlt, lass einen Platzhalter stehen und markiere ihn als „[offen: …]" statt Fakten zu erfinden. Gib NUR das fertige Dokument als Markdown aus, ohne Einleitung.'
	);
}

/** The exported document: the answer, then its sources. */
export function draftContent(answer: string, citations: readonly string[]): string {
	if (citations.length === 0) return answer;
	return [answer, '', '## Quellen', '', ...citations.map((citation) => `- ${citation}`)].join('\n');
}
