"""The stand-in engine's knowledge-base flags: questions, reading views and edits."""

import json
import unittest

from test_ferry_dock import EngineTestCase

TIMELINE = "<!-- timeline -->\n- 2025-01-02: Start bei Firma X\n"


class BrainTestCase(EngineTestCase):
    def json_ok(self, *args, stdin=b"", **kwargs):
        return json.loads(self.ok(*args, stdin=stdin, **kwargs))

    def edit(self, flag, payload):
        return self.engine(flag, stdin=json.dumps(payload).encode("utf-8"))

    def edit_ok(self, flag, payload):
        result = self.edit(flag, payload)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return json.loads(result.stdout)

    def edit_error(self, flag, payload):
        result = self.edit(flag, payload) if not isinstance(payload, bytes) else self.engine(flag, stdin=payload)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        return json.loads(result.stderr)["error"]


class QuestionTests(BrainTestCase):
    def test_think_answers_as_json_with_citations_and_gaps(self):
        porto = self.push("Urlaub\nFlug nach Porto am Freitag")
        self.push("Einkauf\nBirnen")
        answer = self.json_ok("--think", "Wann geht der Flug nach Porto?")
        self.assertEqual(answer["citations"], [porto])
        self.assertIn("Porto", answer["answer"])
        self.assertEqual(answer["gaps"], [])
        empty = self.json_ok("--think", "Mondlandung")
        self.assertEqual(empty["citations"], [])
        self.assertEqual(empty["gaps"], ["Keine Seite zu: Mondlandung"])

    def test_context_for_lists_the_pages_that_match_the_window(self):
        inbox = self.push("Mail-Inbox aufräumen\nFreitags die Inbox leeren")
        self.push("Einkauf\nBirnen")
        answer = self.json_ok("--context-for", "Mail — Inbox")
        self.assertEqual([note["slug"] for note in answer["notes"]], [inbox])
        self.assertEqual(answer["errors"], [])
        self.assertTrue(answer["context"])
        self.assertEqual(self.json_ok("--context-for", "Xcode"), {"context": "", "notes": [], "errors": []})

    def test_dossier_gathers_documents_and_facts(self):
        anna = self.push("Anna Berg\n- leitet das Team Nord\n- spricht Portugiesisch", "--type", "person")
        dossier = self.json_ok("--dossier", "Anna Berg")
        self.assertEqual(dossier["documents"], [{"slug": anna, "title": "Anna Berg"}])
        self.assertEqual([f["fact"] for f in dossier["facts"]],
                         ["leitet das Team Nord", "spricht Portugiesisch"])
        self.assertEqual(self.json_ok("--dossier", "Niemand")["answer_error"], "Nichts über Niemand gefunden.")


class EditTests(BrainTestCase):
    def test_update_keeps_the_timeline_zone_and_revert_brings_the_old_text_back(self):
        slug = self.push("Anna\nalt\n\n" + TIMELINE)
        self.edit_ok("--update-page", {"slug": slug, "content": "Anna\nneu", "title": "Anna B.",
                                       "tags": ["team"], "type": "person"})
        page = self.json_ok("--get", slug)
        self.assertEqual(page["content"], "Anna\nneu\n\n" + TIMELINE)
        self.assertEqual((page["title"], page["type"], page["tags"]), ("Anna B.", "person", ["team"]))
        self.assertEqual(self.json_ok("--trajectory", slug)[0]["text"], "Start bei Firma X")

        [version] = self.json_ok("--versions", slug)
        self.assertEqual(version["compiled_truth"], "Anna\nalt\n\n" + TIMELINE)
        self.edit_ok("--revert-version", {"slug": slug, "version_id": version["id"]})
        self.assertEqual(self.json_ok("--get", slug)["content"], "Anna\nalt\n\n" + TIMELINE)
        self.assertEqual(len(self.json_ok("--versions", slug)), 2, "the revert is undoable too")
        self.assertIn("gibt es nicht", self.edit_error("--revert-version", {"slug": slug, "version_id": -4}))

    def test_tags_links_merge_and_restore(self):
        a, b = self.push("Projekt Apfel"), self.push("Projekt Birne")
        self.assertEqual(self.edit_ok("--add-tag", {"slug": a, "tag": "obst"})["tags"], ["obst"])
        self.edit_ok("--add-link", {"from": a, "to": b})
        self.assertEqual([r["slug"] for r in self.json_ok("--relations", b)["backlinks"]], [a])
        self.edit_ok("--remove-link", {"from": a, "to": b})
        self.assertEqual(self.json_ok("--relations", b)["backlinks"], [])
        self.assertEqual(self.edit_ok("--remove-tag", {"slug": a, "tag": "obst"})["tags"], [])

        self.edit_ok("--merge-pages", {"source": a, "target": b})
        self.assertEqual(self.json_ok("--get", b)["content"], "Projekt Birne\n\nProjekt Apfel")
        self.assertEqual([r["slug"] for r in self.json_ok("--trash")], [a])
        self.assertEqual(self.json_ok("--restore-page", a), {"ok": True, "slug": a})
        self.assertEqual(self.json_ok("--trash"), [])
        self.assertEqual(self.json_ok("--get", a)["content"], "Projekt Apfel")

    def test_other_answer_shapes(self):
        a, b = self.push("Projekt Apfel"), self.push("Projekt Birne")
        self.edit_ok("--add-link", {"from": a, "to": b})
        shaped = {"FERRYDOCK_SHAPES": "relations-items, get-string"}
        self.assertEqual(self.json_ok("--relations", a, env=shaped),
                         {"links": {"items": [{"to": b, "to_title": "Projekt Birne", "type": "note"}]},
                          "backlinks": {"items": []}})
        self.assertEqual(self.json_ok("--relations", b, env=shaped)["backlinks"]["items"][0]["from"], a)
        self.assertEqual(self.json_ok("--get", a, env=shaped), "Projekt Apfel")

    def test_facts_are_forgotten_by_id(self):
        slug = self.push("Ben\n- wohnt in Köln\n- fährt Rad")
        first, second = self.json_ok("--facts", slug)
        self.edit_ok("--forget-fact", {"id": first["id"]})
        self.assertEqual(self.json_ok("--facts", slug), [second])
        self.assertIn("gibt es nicht", self.edit_error("--forget-fact", {"id": first["id"]}))

    def test_backfill_titles_dry_run_changes_nothing(self):
        slug = self.push("Erste Zeile")
        self.edit_ok("--update-page", {"slug": slug, "title": ""})  # the title falls back to the slug
        dry = self.json_ok("--backfill-titles", "--dry-run")
        self.assertEqual(dry, {"candidates": 1, "samples": [{"slug": slug, "old": slug, "new": "Erste Zeile"}]})
        self.assertEqual(self.json_ok("--get", slug)["title"], slug)
        self.assertEqual(self.json_ok("--backfill-titles"), {"updated": 1})
        self.assertEqual(self.json_ok("--get", slug)["title"], "Erste Zeile")

    def test_quality_save_stores_answered_items(self):
        items = [{"answer": " Weil es hilft. ", "question": "Warum?", "topic": "Sinn"},
                 {"answer": "  ", "question": "Leer?", "topic": "x"}]
        self.assertEqual(self.edit_ok("--quality-save", items), {"saved": 1})
        [row] = self.json_ok("--list-pages")
        self.assertEqual((row["title"], row["tags"]), ("Warum?", ["qualitaet", "Sinn"]))

    def test_bad_edit_input_fails_with_an_engine_error(self):
        slug = self.push("Seite")
        cases = [
            ("--add-tag", b"kein json", "kein JSON"),
            ("--add-tag", b"[1]", "kein JSON-Objekt"),
            ("--add-tag", json.dumps({"slug": slug}).encode(), "ohne 'tag'"),
            ("--add-tag", json.dumps({"slug": "fehlt", "tag": "x"}).encode(), "Seite nicht gefunden"),
            ("--merge-pages", json.dumps({"source": slug, "target": slug}).encode(), "sich selbst"),
            ("--quality-save", b"{}", "keine Liste"),
        ]
        for flag, stdin, fragment in cases:
            with self.subTest(flag=flag, stdin=stdin):
                self.assertIn(fragment, self.edit_error(flag, stdin))


class OverviewTests(BrainTestCase):
    def test_views_of_the_whole_knowledge_base(self):
        self.push("Budget\nVersion eins")
        self.push("Budget\nVersion zwei")
        self.push("Marta\n- kennt Rust", "--type", "person")
        stats = self.json_ok("--brain-stats")
        self.assertEqual((stats["online"], stats["stats"]["pages"], stats["identity"]["engine"]),
                         (True, 3, "postgres"))
        schema = self.json_ok("--schema-info")
        self.assertEqual(schema["stats"]["aggregate"]["by_type"],
                         [{"type": "note", "count": 2}, {"type": "person", "count": 1}])
        [contradiction] = self.json_ok("--contradictions")["contradictions"]
        self.assertEqual({contradiction["a"]["slug"], contradiction["b"]["slug"]}, {"budget", "budget-2"})
        self.assertEqual([e["slug"] for e in self.json_ok("--experts", "Rust")], ["marta"])
        self.assertEqual(len(self.json_ok("--quality-boost", "2")["questions"]), 2)
        self.assertEqual(self.json_ok("--quality-boost", "0")["questions"], [])
        self.assertEqual(self.json_ok("--on-this-day"), [], "every page was made today")

    def test_aha_questions_come_from_up_to_count_titles(self):
        self.assertEqual(self.json_ok("--aha-questions", "5"), {"questions": []})
        for title in ("Budget", "Reise", "Marta"):
            self.push(f"{title}\ntext")
        questions = self.json_ok("--aha-questions", "2")["questions"]
        self.assertEqual(len(questions), 2)
        self.assertTrue(all(q["question"].strip() for q in questions))
        self.assertEqual(len(self.json_ok("--aha-questions", "5")["questions"]), 3)

    def test_contradiction_severities_are_the_keys_the_pages_know(self):
        for version in range(4):
            self.push(f"Budget\nVersion {version}")
        severities = {c["severity"] for c in self.json_ok("--contradictions")["contradictions"]}
        self.assertEqual(severities, {"high", "medium", "low"})


if __name__ == "__main__":
    unittest.main()
