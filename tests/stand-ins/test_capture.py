"""Capture flags of the stand-in engine: --app-events, --repush and --push-shared."""

import json
import subprocess
import threading
from pathlib import Path

from test_ferry_dock import URL, EngineTestCase

DECISION_KEYS = ("content", "context", "decision", "entity_name", "gbrain_profile", "priority",
                 "push_type")


def decision(kind="push", **corrections):
    line = {"content": "", "context": "", "decision": kind, "entity_name": "",
            "gbrain_profile": "", "priority": False, "push_type": "note"} | corrections
    return json.dumps(line, separators=(",", ":"), sort_keys=True) + "\n"


class CaptureTestCase(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.inbox = self.tmp / "in"
        self.inbox.mkdir()

    def file(self, name, content):
        path = self.inbox / name
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return str(path)

    def events(self, *args, stdin=b"", env=None):
        result = self.engine("--app-events", *args, stdin=stdin, env=env)
        lines = result.stdout.decode("utf-8").splitlines()
        return result.returncode, [json.loads(line) for line in lines]

    def pages(self, url=URL):
        folders = [f for f in self.store.glob("*") if (f / ".brain.json").is_file()
                   and json.loads((f / ".brain.json").read_text())["url"] == url]
        return sorted(p.read_text(encoding="utf-8") for f in folders for p in f.glob("*.md"))


class SessionTests(CaptureTestCase):
    def test_confirm_mode_takes_one_decision_per_preview(self):
        a = self.file("a.md", "# Termin mit Frau Anna Berg\n\nDringend: Angebot.\n")
        b = self.file("b.txt", "Nur Text\n")
        stdin = (decision(content="Neu", push_type="person", entity_name="Anna", priority=True,
                          context="ctx") + decision("skip")).encode()
        code, events = self.events(a, b, stdin=stdin)
        self.assertEqual(code, 0)
        self.assertEqual([e["event"] for e in events],
                         ["session_started", "preview_ready", "pushed", "preview_ready",
                          "skipped", "session_done"])
        self.assertEqual(events[0]["files"], [a, b])
        preview = events[1]
        self.assertEqual((preview["detected_type"], preview["entity_name"],
                          preview["detected_priority"]), ("person", "Anna Berg", True))
        for key, word in (("entity_name", "Anna Berg"), ("detected_priority", "Dringend")):
            where = preview["source_spans"][key]
            self.assertEqual(preview["content"][where["start"]:where["end"]], word)
        self.assertEqual(events[2] | {"slug": None},
                         {"event": "pushed", "file": a, "name": "a.md", "chars": 3,
                          "slug": None, "method": "markdown", "content": "Neu"})
        self.assertEqual(events[-1], {"event": "session_done", "aborted": False})
        [page] = self.pages()
        self.assertIn('type: "person"', page)
        self.assertIn('entity_name: "Anna"', page)
        self.assertIn('priority: true', page)
        self.assertIn(f'source_file: {json.dumps(a)}', page)
        self.assertTrue(page.endswith("---\nNeu"))

    def test_end_of_input_before_a_decision_ends_the_session_aborted(self):
        a = self.file("a.md", "# A\n")
        code, events = self.events(a, self.file("b.md", "# B\n"))
        self.assertEqual(code, 0)
        self.assertEqual([e["event"] for e in events],
                         ["session_started", "preview_ready", "session_done"])
        self.assertTrue(events[-1]["aborted"])

    def test_no_confirm_pushes_everything_and_never_reads_stdin(self):
        paths = [self.file("a.md", "# A\n"), self.file("b.html", "<p>Hallo &amp; tschüss</p>")]
        proc = subprocess.Popen(self.command(["--app-events", *paths]), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, env={**self.env, "GBRAIN_NO_CONFIRM": "1"})
        # stdin stays open and unread; an engine that waited on it would be killed here.
        watchdog = threading.Timer(30, proc.kill)
        watchdog.start()
        out = proc.stdout.read()
        proc.wait()
        watchdog.cancel()
        proc.stdin.close()
        proc.stdout.close()
        self.assertEqual(proc.returncode, 0)
        events = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([e["event"] for e in events],
                         ["session_started", "preview_ready", "pushed", "preview_ready", "pushed",
                          "session_done"])
        self.assertEqual(events[3]["content"], "Hallo & tschüss")
        self.assertEqual(len(self.pages()), 2)

    def test_extraction_by_file_type(self):
        cases = [
            ("n.md", "# Titel\nText", "markdown", "# Titel\nText"),
            ("n.txt", "Zeile ✓", "text", "Zeile ✓"),
            ("n.html", "<html><style>x{}</style><h1>Kopf</h1><p>A  b</p><script>s()</script>",
             "html", "Kopf\nA b"),
            ("n.PDF", b"%PDF-1.4 \xff", "placeholder", None),
        ]
        env = {"GBRAIN_NO_CONFIRM": "1"}
        for name, content, method, text in cases:
            with self.subTest(name=name):
                _, events = self.events(self.file(name, content), env=env)
                preview = events[1]
                self.assertEqual(preview["method"], method)
                if text is None:
                    self.assertIn("nicht extrahiert", preview["content"])
                    self.assertIn(name, preview["content"])
                else:
                    self.assertEqual(preview["content"], text)
                self.assertEqual(preview["chars"], len(preview["content"]))

    def test_an_unreadable_file_fails_with_retry_data(self):
        missing = str(self.inbox / "weg.md")
        _, events = self.events(missing, env={"GBRAIN_NO_CONFIRM": "1"})
        self.assertEqual(events[1]["event"], "failed")
        self.assertIn("Datei nicht lesbar", events[1]["error"])
        self.assertIsInstance(events[1]["retry"], dict)

    def test_a_decision_can_send_the_note_to_another_knowledge_base(self):
        settings = (Path(self.env["HOME"]) / "Library" / "Application Support"
                    / "de.halvard.parloom" / "settings.json")
        settings.parent.mkdir(parents=True)
        settings.write_text(json.dumps({"gbrain_profiles": [{"id": "team", "url": "stdio:team"}]}))
        a = self.file("a.md", "# A\n")
        _, events = self.events(a, self.file("b.md", "# B\n"),
                                stdin=(decision(gbrain_profile="team")
                                       + decision(gbrain_profile="nobody")).encode())
        self.assertEqual(events[2]["event"], "pushed")
        self.assertEqual(len(self.pages("stdio:team")), 1)
        self.assertEqual(events[4]["event"], "failed")
        self.assertEqual(events[4]["error"], "Unbekanntes Gbrain-Profil: nobody")
        self.assertEqual(self.pages(), [])

    def test_scenarios(self):
        a, b = self.file("a.md", "# A\n"), self.file("b.md", "# B\n")
        env = {"GBRAIN_NO_CONFIRM": "1"}
        cases = {
            "fail-retry": ["session_started", "preview_ready", "failed", "preview_ready", "failed",
                           "session_done"],
            "crash-before-start": [],
            "exit-after-first-push": ["session_started", "preview_ready", "pushed"],
            "double-done": ["session_started", "preview_ready", "pushed", "preview_ready", "pushed",
                            "session_done", "session_done"],
        }
        for name, kinds in cases.items():
            with self.subTest(scenario=name):
                code, events = self.events(a, b, env=env | {"FERRYDOCK_SESSION_SCENARIO": name})
                self.assertEqual([e["event"] for e in events], kinds)
                self.assertEqual(code, 1 if name == "crash-before-start" else 0)
        _, events = self.events(a, env=env | {"FERRYDOCK_SESSION_SCENARIO": "inject-session"})
        self.assertTrue(all(e["session"] == 9999 for e in events))
        _, events = self.events(a, env=env | {"FERRYDOCK_SESSION_SCENARIO": "fail-no-retry"})
        self.assertNotIn("retry", events[2])
        result = self.engine("--app-events", a, env={"FERRYDOCK_SESSION_SCENARIO": "nope"})
        self.assertEqual(result.returncode, 2)

    def test_junk_lines_come_between_the_events(self):
        result = self.engine("--app-events", self.file("a.md", "# A\n"),
                             env={"GBRAIN_NO_CONFIRM": "1", "FERRYDOCK_SESSION_SCENARIO": "junk"})
        lines = result.stdout.split(b"\n")
        self.assertIn(b"", lines[1:-1])
        self.assertIn(b"[1, 2, 3]", lines)
        self.assertEqual(json.loads(lines[-2])["event"], "session_done")


class RepushTests(CaptureTestCase):
    def repush(self, retry, env=None):
        path = self.tmp / "retry-3.json"
        path.write_text(json.dumps(retry))
        return self.events("--repush", str(path), env=env)

    def test_repush_pushes_the_file_with_the_retry_data(self):
        a = self.file("a.md", "# A\n")
        code, events = self.repush({"file": a, "push_type": "company", "content": "Fest",
                                    "attempt": 2})
        self.assertEqual(code, 0)
        self.assertEqual([e["event"] for e in events],
                         ["session_started", "preview_ready", "pushed", "session_done"])
        self.assertEqual(events[0]["files"], [a])
        self.assertEqual(events[2]["file"], a)
        [page] = self.pages()
        self.assertIn('type: "company"', page)
        self.assertTrue(page.endswith("---\nFest"))

    def test_a_failing_repush_counts_its_attempts(self):
        a = self.file("a.md", "# A\n")
        _, events = self.repush({"file": a, "attempt": 2},
                                env={"FERRYDOCK_SESSION_SCENARIO": "fail-retry"})
        self.assertEqual(events[2]["retry"]["attempt"], 3)

    def test_a_retry_file_without_a_file_fails_the_run(self):
        result = self.engine("--app-events", "--repush", str(self.tmp / "missing.json"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("Retry-Datei nicht lesbar", result.stderr.decode())
        code, events = self.repush([1, 2])
        self.assertEqual((code, events), (1, []))


class SharedTextTests(CaptureTestCase):
    def test_shared_text_becomes_a_page(self):
        slug = self.ok("--push-shared", stdin="Geteilt: Grüße\nmehr".encode()).strip()
        [page] = self.pages()
        self.assertIn('source: "shared-text"', page)
        self.assertTrue(page.endswith("---\nGeteilt: Grüße\nmehr"))
        self.assertEqual(slug, "geteilt-grusse")

    def test_without_gbrain_url_the_default_knowledge_base_of_the_settings_is_used(self):
        settings = (Path(self.env["HOME"]) / "Library" / "Application Support"
                    / "de.halvard.parloom" / "settings.json")
        settings.parent.mkdir(parents=True)
        settings.write_text(json.dumps({"default_gbrain": "b",
                                        "gbrain_profiles": [{"id": "a", "url": "stdio:a"},
                                                            {"id": "b", "url": "stdio:b"}]}))
        env = dict(self.env)
        del env["GBRAIN_URL"]
        result = subprocess.run(self.command(["--push-shared"]), input=b"Text", capture_output=True,
                                env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.pages("stdio:b")), 1)

    def test_empty_text_fails(self):
        result = self.engine("--push-shared", stdin=b"  \n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Leerer Text", result.stderr.decode())
