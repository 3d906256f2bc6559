"""Tests of the stand-in engine, run the way Parloom runs it: as a child process."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "stand-ins" / "engine" / "ferry_dock.py"
URL = "https://brain.example/team"


class EngineTestCase(unittest.TestCase):
    """Each test gets its own HOME, store and call log, and an environment
    without any FERRYDOCK_* settings leaking in from the shell."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="ferry-dock-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.store = self.tmp / "store"
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.tmp / "home"),
            "FERRYDOCK_STORE_DIR": str(self.store),
            "GBRAIN_URL": URL,
        }

    def command(self, args):
        return [sys.executable, str(SCRIPT), *args]

    def engine(self, *args, stdin=b"", env=None, cwd=None):
        return subprocess.run(self.command(args), input=stdin, capture_output=True,
                              env={**self.env, **(env or {})}, cwd=cwd or self.tmp)

    def ok(self, *args, **kwargs):
        result = self.engine(*args, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout.decode("utf-8")

    def push(self, text, *type_args, env=None):
        return self.ok("--push-text", *type_args, stdin=text.encode("utf-8"), env=env).strip()


class ArgumentTests(EngineTestCase):
    def test_bad_command_lines_exit_2_with_one_line(self):
        cases = [
            ([], "missing main flag"),
            (["notes.md"], "missing main flag"),
            (["--chec"], "unknown flag --chec"),
            (["--list"], "unknown flag --list"),
            (["--get"], "missing SLUG"),
            (["--think"], "missing QUESTION"),
            (["--push-text", "--type"], "missing TYPE"),
            (["--push-text", "--typ", "person"], "unexpected argument '--typ'"),
            (["--app-events"], "missing FILE"),
            (["--app-events", "--repush"], "missing RETRYFILE"),
            (["--app-events", "--repush", "a.json", "b.json"], "unexpected argument 'b.json'"),
            (["--push-file", "/tmp/a.pdf"], "missing --source-type"),
            (["--push-file", "/tmp/a.pdf", "--source-type"], "missing SOURCE_TYPE"),
            (["--analyze-image", "/tmp/p.png"], "missing --meeting-context"),
            (["--mcp-serve-http", "--port", "8765", "--host", "127.0.0.1"], "missing --host"),
            (["--mcp-serve-http", "--host", "127.0.0.1", "--port", "eighty"], "whole number"),
            (["--quality-boost", "4.5"], "whole number"),
            (["--backfill-titles", "--dry"], "unexpected argument '--dry'"),
            (["--check", "extra"], "unexpected argument 'extra'"),
            (["--check", "--get", "x"], "only one main flag"),
            (["--get", "a", "--delete-page", "b"], "only one main flag"),
        ]
        for argv, fragment in cases:
            with self.subTest(argv=argv):
                result = self.engine(*argv)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                message = result.stderr.decode()
                self.assertIn(fragment, message)
                self.assertEqual(message.count("\n"), 1, message)

    def test_every_flag_form_is_accepted(self):
        # With the fail scenario a run that gets past the parser ends with
        # status 1 and the scenario's message, whether or not it is answered yet.
        forms = [
            ["--check"], ["--check-ai"],
            ["--push-text"], ["--push-text", "--type", "Note"], ["--push-text", "--type", ""],
            ["--app-events", "/tmp/a.txt"], ["--app-events", "/tmp/a.txt", "/tmp/--b.txt"],
            ["--app-events", "--repush", "/tmp/retry-1.json"],
            ["--push-shared"], ["--export-zip", "/tmp/out.zip"], ["--import-dir", "/tmp/in"],
            ["--think", ""], ["--think", "--check is a flag, this is a question"],
            ["--dossier", "Anna"], ["--list-pages"], ["--list-pages", "Anna"],
            ["--get", "a"], ["--delete-page", "a"], ["--restore-page", "a"],
            ["--versions", "a"], ["--facts", "a"], ["--relations", "a"], ["--trajectory", "a"],
            ["--experts", "Rust"], ["--trash"], ["--anomalies"], ["--on-this-day"],
            ["--schema-info"], ["--brain-stats"], ["--contradictions"],
            ["--quality-boost", "7"], ["--quality-boost", "-3"],
            ["--backfill-titles"], ["--backfill-titles", "--dry-run"],
            ["--revert-version"], ["--update-page"], ["--add-tag"], ["--remove-tag"],
            ["--add-link"], ["--remove-link"], ["--merge-pages"], ["--forget-fact"],
            ["--quality-save"], ["--aha-questions", "5"], ["--context-for", "Mail — Betreff"],
            ["--push-meeting"],
            ["--push-file", "/tmp/a.pdf", "--source-type", "meeting-attachment"],
            ["--analyze-image", "/tmp/parloom-paste-1.png", "--meeting-context"],
            ["--mcp-serve"], ["--mcp-serve-http", "--host", "127.0.0.1", "--port", "8765"],
        ]
        for argv in forms:
            with self.subTest(argv=argv):
                result = self.engine(*argv, stdin=b"{}", env={"FERRYDOCK_SCENARIO": "fail"})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"bei {argv[0]}".encode(), result.stderr)


class StoreTests(EngineTestCase):
    # Leading blanks, a heading, umlauts, lines that look like a front-matter
    # fence and trailing blanks: the stored body must come back byte for byte.
    NOTE = "  # Einkauf: Äpfel & Birnen\n\n---\ntitle: not a header\n---\nEnde  \n\n"

    def test_push_get_list_delete_round_trip(self):
        slug = self.push(self.NOTE, "--type", "person")
        self.assertRegex(slug, r"^[a-z0-9]+(-[a-z0-9]+)*$")

        page = json.loads(self.ok("--get", slug))
        self.assertEqual(page["content"], self.NOTE)
        self.assertEqual(page["title"], "Einkauf: Äpfel & Birnen")
        self.assertEqual(page["type"], "person")
        self.assertEqual(page["slug"], slug)

        [row] = json.loads(self.ok("--list-pages"))
        self.assertEqual((row["slug"], row["title"], row["type"], row["tags"]),
                         (slug, "Einkauf: Äpfel & Birnen", "person", []))
        self.assertRegex(row["updated_at"], r"^\d{4}-\d{2}-\d{2}")

        self.ok("--delete-page", slug)
        self.assertEqual(json.loads(self.ok("--list-pages")), [])
        gone = self.engine("--get", slug)
        self.assertEqual(gone.returncode, 1)
        self.assertIn(slug, gone.stderr.decode())
        self.assertEqual(self.engine("--delete-page", slug).returncode, 1)

    def test_type_defaults_to_note(self):
        slug = self.push("Ohne Typ")
        self.assertEqual(json.loads(self.ok("--get", slug))["type"], "note")

    def test_same_title_never_overwrites(self):
        first = self.push("Standup\nerste")
        second = self.push("Standup\nzweite")
        self.assertNotEqual(first, second)
        self.assertEqual(json.loads(self.ok("--get", first))["content"], "Standup\nerste")
        self.assertEqual(json.loads(self.ok("--get", second))["content"], "Standup\nzweite")

    def test_deleted_slug_is_not_handed_out_again(self):
        first = self.push("Standup")
        self.ok("--delete-page", first)
        self.assertNotEqual(self.push("Standup"), first)

    def test_blank_note_is_refused(self):
        for text in ("", "  \n\t\n"):
            with self.subTest(text=text):
                result = self.engine("--push-text", stdin=text.encode())
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.strip())
        self.assertEqual(json.loads(self.ok("--list-pages")), [])

    def test_each_url_has_its_own_knowledge_base(self):
        other = {"GBRAIN_URL": "stdio:/home/u/.bun/bin/gbrain serve"}
        self.push("Nur im Team-Gbrain")
        self.assertEqual(json.loads(self.ok("--list-pages", env=other)), [])
        self.push("Nur lokal", env=other)
        self.assertEqual([r["title"] for r in json.loads(self.ok("--list-pages"))],
                         ["Nur im Team-Gbrain"])

    def test_missing_url_fails_every_store_flag(self):
        env = {**self.env}
        del env["GBRAIN_URL"]
        for argv in (["--check"], ["--list-pages"], ["--get", "a"], ["--think", "x"]):
            with self.subTest(argv=argv):
                result = subprocess.run(self.command(argv), capture_output=True, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"GBRAIN_URL", result.stderr)

    def test_check_names_the_knowledge_base(self):
        self.assertIn(URL, self.ok("--check"))

    def test_query_finds_matching_pages_with_a_snippet(self):
        pear = self.push("Einkauf\nBirnen und Äpfel kaufen")
        self.push("Urlaub\nFlug nach Porto")
        rows = json.loads(self.ok("--list-pages", "birnen"))
        self.assertEqual([r["slug"] for r in rows], [pear])
        self.assertIn("Birnen", rows[0]["chunk_text"])
        self.assertEqual(json.loads(self.ok("--list-pages", "Mondlandung")), [])

    def test_think_answers_from_matching_pages(self):
        porto = self.push("Urlaub\nFlug nach Porto am Freitag")
        self.push("Einkauf\nBirnen")
        answer = self.ok("--think", "Wann geht der Flug nach Porto?")
        self.assertIn(porto, answer)
        self.assertNotIn("einkauf", answer)
        for question in ("Nichts passt hierzu", ""):
            with self.subTest(question=question):
                self.assertTrue(self.ok("--think", question).strip())


class SlugSafetyTests(EngineTestCase):
    HOSTILE = ["../outside", "../../etc/passwd", "/etc/passwd", "a/b", "..", ".", ".trash/x",
               "Outside", "", "a\\..\\b", "x.md"]

    def setUp(self):
        super().setUp()
        self.push("Erste Seite")
        self.brain = next(p for p in self.store.iterdir() if p.is_dir())
        self.victims = [self.store / "outside.md", self.tmp / "outside.md",
                        self.brain / ".trash" / "x.md"]
        for victim in self.victims:
            victim.write_text("geheim", encoding="utf-8")

    def test_hostile_titles_stay_inside_the_knowledge_base(self):
        for title in ["../../outside", "/etc/passwd", "..", "a/b/../c", "...", "\x00"]:
            with self.subTest(title=title):
                slug = self.push(title + "\ntext")
                self.assertRegex(slug, r"^[a-z0-9-]+$")
        written = (p for p in self.tmp.rglob("*") if p.is_file())
        outside = {p for p in written if not p.is_relative_to(self.brain)}
        self.assertEqual(outside, {v for v in self.victims if not v.is_relative_to(self.brain)})
        for victim in self.victims:
            self.assertEqual(victim.read_text(encoding="utf-8"), "geheim")

    def test_hostile_slugs_read_and_delete_nothing(self):
        for slug in self.HOSTILE:
            for flag in ("--get", "--delete-page"):
                with self.subTest(flag=flag, slug=slug):
                    result = self.engine(flag, slug)
                    self.assertEqual(result.returncode, 1)
                    self.assertNotIn(b"geheim", result.stdout)
        for victim in self.victims:
            self.assertEqual(victim.read_text(encoding="utf-8"), "geheim")
        self.assertEqual(len(json.loads(self.ok("--list-pages"))), 1)


class ScenarioTests(EngineTestCase):
    def test_fail(self):
        result = self.engine("--check", env={"FERRYDOCK_SCENARIO": "fail"})
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.strip())

    def test_fail_stores_nothing(self):
        result = self.engine("--push-text", stdin=b"Notiz", env={"FERRYDOCK_SCENARIO": "fail"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(json.loads(self.ok("--list-pages")), [])

    def test_malformed_output_is_neither_json_nor_utf8(self):
        for argv in (["--list-pages"], ["--think", "x"], ["--update-page"]):
            with self.subTest(argv=argv):
                result = self.engine(*argv, stdin=b"{}", env={"FERRYDOCK_SCENARIO": "malformed"})
                self.assertEqual(result.returncode, 0)
                with self.assertRaises(UnicodeDecodeError):
                    result.stdout.decode("utf-8")
                with self.assertRaises(ValueError):
                    json.loads(result.stdout.decode("utf-8", "replace"))

    def test_ignore_stdin_ends_well_without_reading_or_storing(self):
        with subprocess.Popen(self.command(["--push-text"]), env={**self.env, "FERRYDOCK_SCENARIO": "ignore-stdin"},
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            out, _ = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0)
        self.assertIn(b"nicht gelesen", out)
        self.assertEqual(json.loads(self.ok("--list-pages")), [])

    def test_hang_keeps_running_until_killed(self):
        env = {**self.env, "FERRYDOCK_SCENARIO": "hang"}
        proc = subprocess.Popen(self.command(["--think", "x"]), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        with self.assertRaises(subprocess.TimeoutExpired):
            proc.wait(timeout=0.5)
        self.assertIsNone(proc.poll())

    def test_slow_and_flood_end_with_the_normal_answer(self):
        cases = [
            ({"FERRYDOCK_SCENARIO": "slow", "FERRYDOCK_DELAY_MS": "5"}, 0),
            ({"FERRYDOCK_SCENARIO": "flood"}, 2 * 1024 * 1024),
        ]
        for env, at_least in cases:
            with self.subTest(env=env):
                result = self.engine("--check", env=env)
                self.assertEqual(result.returncode, 0)
                self.assertIn(URL.encode(), result.stdout.splitlines()[-1])
                self.assertGreaterEqual(len(result.stdout), at_least)
                self.assertGreaterEqual(len(result.stderr), at_least)

    def test_stdin_is_drained_before_the_flood(self):
        # Parloom writes the whole input, closes it, and only then reads. An
        # engine that writes megabytes before reading would block both sides;
        # the guard only ends such a deadlock so the test can report it.
        note = "Großer Text\n" + "z" * (3 * 1024 * 1024)
        env = {**self.env, "FERRYDOCK_SCENARIO": "flood"}
        with subprocess.Popen(self.command(["--push-text"]), env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            guard = threading.Timer(120, proc.kill)
            guard.start()
            self.addCleanup(guard.cancel)
            try:
                proc.stdin.write(note.encode("utf-8"))
                proc.stdin.close()
            except BrokenPipeError:
                pass
            drain_stderr = threading.Thread(target=proc.stderr.read)
            drain_stderr.start()
            out = proc.stdout.read()
            drain_stderr.join()
            self.assertEqual(proc.wait(), 0, "engine deadlocked or failed")
        slug = out.splitlines()[-1].decode()
        self.assertEqual(json.loads(self.ok("--get", slug))["content"], note)

    def test_scenario_limited_to_listed_flags(self):
        env = {"FERRYDOCK_SCENARIO": "fail", "FERRYDOCK_SCENARIO_FLAGS": "--get, --think"}
        self.assertEqual(self.engine("--check", env=env).returncode, 0)
        self.assertEqual(self.engine("--list-pages", env=env).returncode, 0)
        self.assertEqual(self.engine("--think", "x", env=env).returncode, 1)
        self.assertEqual(self.engine("--get", "a", env=env).returncode, 1)

    def test_bad_scenario_settings_exit_2(self):
        cases = [
            ({"FERRYDOCK_SCENARIO": "explode"}, "explode"),
            ({"FERRYDOCK_SCENARIO": "fail", "FERRYDOCK_SCENARIO_FLAGS": "--thnik"}, "--thnik"),
            ({"FERRYDOCK_SCENARIO": "slow", "FERRYDOCK_DELAY_MS": "soon"}, "FERRYDOCK_DELAY_MS"),
        ]
        for env, fragment in cases:
            with self.subTest(env=env):
                result = self.engine("--check", env=env)
                self.assertEqual(result.returncode, 2)
                self.assertIn(fragment, result.stderr.decode())
                self.assertEqual(result.stdout, b"")


class CallLogTests(EngineTestCase):
    def setUp(self):
        super().setUp()
        self.log = self.tmp / "calls.jsonl"
        self.env.update({
            "FERRYDOCK_CALL_LOG": str(self.log),
            "GBRAIN_TOKEN": "tok-geheim-123",
            "PARLOOM_MCP_HTTP_TOKEN": "mcp-geheim-456",
            "PARLOOM_MCP_HTTP_TOKEN_LABEL": "Laptop",
            "PARLOOM_BUNDLE_ID": "de.halvard.parloom",
            "GBRAIN_NO_CONFIRM": "1",
            "PYTHONUTF8": "1",
            "UNRELATED_SETTING": "nicht loggen",
        })

    def records(self):
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines()]

    def test_one_line_per_run_with_argv_cwd_env_and_stdin(self):
        workdir = self.tmp / "work dir"
        workdir.mkdir()
        self.push("Notiz für das Log\n", "--type", "Note")
        self.engine("--think", "Frage mit  Leerzeichen ", cwd=workdir)
        self.engine("--chec")

        push, think, bad = self.records()
        self.assertEqual(push["argv"], ["--push-text", "--type", "Note"])
        self.assertEqual(push["stdin"], "Notiz für das Log\n")
        self.assertEqual(think["argv"], ["--think", "Frage mit  Leerzeichen "])
        self.assertEqual(think["cwd"], str(workdir.resolve()))
        self.assertNotIn("stdin", think)
        self.assertEqual(bad["argv"], ["--chec"])

        env = push["env"]
        self.assertEqual(env["GBRAIN_URL"], URL)
        self.assertEqual(env["GBRAIN_NO_CONFIRM"], "1")
        self.assertEqual(env["PARLOOM_BUNDLE_ID"], "de.halvard.parloom")
        self.assertEqual(env["PARLOOM_MCP_HTTP_TOKEN_LABEL"], "Laptop")
        self.assertEqual(env["PYTHONUTF8"], "1")
        self.assertNotIn("UNRELATED_SETTING", env)

    def test_secrets_are_masked_but_comparable(self):
        self.engine("--check")
        env = self.records()[0]["env"]
        for name, value in (("GBRAIN_TOKEN", "tok-geheim-123"),
                            ("PARLOOM_MCP_HTTP_TOKEN", "mcp-geheim-456")):
            with self.subTest(name=name):
                digest = hashlib.sha256(value.encode()).hexdigest()[:12]
                self.assertEqual(env[name], f"masked:sha256:{digest}")
        self.assertNotIn("geheim", self.log.read_text(encoding="utf-8"))


if __name__ == "__main__":
    unittest.main()
