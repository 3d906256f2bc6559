"""Tests of the meeting stand-ins: the Calendar scripts of osascript and the engine's meeting
flags (--push-meeting, --push-file … --source-type meeting-attachment, --analyze-image)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OSASCRIPT = ROOT / "stand-ins" / "bin" / "osascript"
ENGINE = ROOT / "stand-ins" / "engine" / "ferry_dock.py"
NOW_SCRIPT = 'tell application "Calendar"\n  repeat with cal in calendars\nend tell'
WEEK_SCRIPT = 'on run argv\n  tell application "Calendar"\n  end tell\nend run'
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x02\x80\x00\x00\x01\xe0\x08\x06\x00\x00\x00"


class StandInCase(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="meeting-standin-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.tmp),
                    "FERRYDOCK_STORE_DIR": str(self.tmp / "store"), "GBRAIN_URL": "kb:meeting",
                    "PARLOOM_STANDIN_TOOL_LOG": str(self.tmp / "tools.jsonl")}

    def calendar(self, script, fixture=None, mode=None, timeout=10):
        env = dict(self.env)
        if fixture is not None:
            path = self.tmp / "calendar.json"
            path.write_bytes(fixture if isinstance(fixture, bytes) else json.dumps(fixture).encode())
            env["PARLOOM_STANDIN_CALENDAR"] = str(path)
        if mode:
            env["PARLOOM_STANDIN_CALENDAR_MODE"] = mode
        return subprocess.run([str(OSASCRIPT), "-e", script], capture_output=True, env=env, timeout=timeout)

    def engine(self, *args, stdin=b"", **env):
        return subprocess.run([sys.executable, str(ENGINE), *args], input=stdin, capture_output=True,
                              env={**self.env, **env})


FIXTURE = {"calendars": [
    {"name": "Arbeit", "events": [
        {"title": "Läuft", "start": -3600, "end": 3600, "attendees": ["Anna", "Ben"]},
        {"title": "In 90 Minuten", "start": 5400, "attendees": []},
        {"title": "Nächste Woche", "start": 8 * 86400, "attendees": ["Chris"]}]},
    {"name": "Privat", "error_after": 1, "events": [
        {"title": "Morgen", "start": 86400, "attendees": ["Dora"]},
        {"title": "Übermorgen", "start": 2 * 86400, "attendees": []}]}]}


class CalendarTests(StandInCase):
    def test_the_current_script_lists_what_runs_or_starts_within_two_hours(self):
        result = self.calendar(NOW_SCRIPT, FIXTURE)
        self.assertEqual((result.returncode, result.stdout.decode()), (0, "Läuft\tAnna||Ben||\nIn 90 Minuten\t\n"))

    def test_the_run_handler_lists_the_week_with_seconds_and_date(self):
        lines = self.calendar(WEEK_SCRIPT, FIXTURE).stdout.decode().splitlines()
        fields = [line.split("\t") for line in lines]
        self.assertEqual([(f[0], f[1], f[3]) for f in fields],
                         [("In 90 Minuten", "5400", ""), ("Morgen", "86400", "Dora||")])
        self.assertRegex(fields[0][2], r"^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d$")

    def test_modes(self):
        denied = self.calendar(NOW_SCRIPT, FIXTURE, "denied")
        self.assertEqual((denied.returncode, denied.stdout), (1, b""))
        self.assertIn(b"-1743", denied.stderr)
        self.assertIn(b"\xff", self.calendar(NOW_SCRIPT, FIXTURE, "invalid-utf8").stdout)
        huge = self.calendar(WEEK_SCRIPT, FIXTURE, "huge").stdout
        self.assertGreater(len(huge), 1024 * 1024)
        self.assertTrue(huge.startswith("In 90 Minuten\t5400\t".encode()))
        huge.decode("utf-8")
        raw = b"Plan\tQ3\tAnna||\n\xff"
        self.assertEqual(self.calendar(NOW_SCRIPT, raw, "raw").stdout, raw)
        self.assertEqual(self.calendar(NOW_SCRIPT).stdout, b"", "no fixture, no output")
        started = time.monotonic()
        with self.assertRaises(subprocess.TimeoutExpired):
            self.calendar(NOW_SCRIPT, FIXTURE, "hang", timeout=1)
        self.assertLess(time.monotonic() - started, 5)

    def test_each_run_is_logged(self):
        self.calendar(WEEK_SCRIPT, FIXTURE)
        logged = [json.loads(line) for line in (self.tmp / "tools.jsonl").read_text().splitlines()]
        self.assertEqual(logged, [{"tool": "osascript", "argv": ["-e", WEEK_SCRIPT]}])


def note_input(**changes):
    note = {"attachments": [], "body": "Notizen", "ended_at": "", "participants": [], "started_at": "",
            "title": "Weekly Sync", "transcript": ""}
    note.update(changes)
    return json.dumps(note, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class EngineMeetingTests(StandInCase):
    def store_files(self):
        return sorted(p.name for p in (self.tmp / "store").rglob("*.md") if ".trash" not in p.parts)

    def test_push_meeting_writes_the_note_and_answers_its_slug(self):
        stdin = note_input(participants=["Anna"], attachments=[{"name": "a.md", "slug": "agenda"}],
                           transcript="Hallo zusammen")
        result = self.engine("--push-meeting", stdin=stdin)
        self.assertEqual((result.returncode, json.loads(result.stdout)), (0, {"slug": "weekly-sync"}), result.stderr)
        note = next((self.tmp / "store").rglob("weekly-sync.md")).read_text()
        for part in ("**Teilnehmer:** Anna", "## Transkript", "Hallo zusammen", "- [[agenda]] a.md"):
            self.assertIn(part, note)

    def test_push_meeting_refuses_input_off_the_contract(self):
        cases = {
            "a line feed after it": note_input() + b"\n",
            "a key missing": json.dumps({"body": "", "title": "T"}).encode(),
            "keys not sorted": b'{"title":"T","attachments":[],"body":"","ended_at":"","participants":[],'
                               b'"started_at":"","transcript":""}',
            "an attachment without name": note_input(attachments=[{"slug": "a"}]),
            "not JSON": b"Weekly Sync",
        }
        for what, stdin in cases.items():
            with self.subTest(what):
                result = self.engine("--push-meeting", stdin=stdin)
                self.assertEqual(result.returncode, 1)
                self.assertIn("Meeting-Eingabe", result.stderr.decode())
        self.assertEqual(self.store_files(), [])

    def test_push_file_answers_the_attachment_record(self):
        path = self.tmp / "Protokoll.txt"
        path.write_text("Protokoll\nZeile zwei\n", encoding="utf-8")
        result = self.engine("--push-file", str(path), "--source-type", "meeting-attachment")
        self.assertEqual(json.loads(result.stdout),
                         {"slug": "protokoll", "name": "Protokoll.txt", "chars": 21, "method": "text"})
        missing = self.engine("--push-file", str(self.tmp / "fehlt.pdf"), "--source-type", "meeting-attachment")
        self.assertEqual(missing.returncode, 1)
        self.assertTrue(missing.stderr.decode().startswith("Datei nicht lesbar: fehlt.pdf"))

    def test_analyze_image_describes_the_header(self):
        cases = [(PNG, "PNG-Bild, 640×480 Pixel, 29 Bytes"), (b"GIF89a\x02\x00\x03\x00", "GIF-Bild, 2×3 Pixel, 10 Bytes"),
                 (b"\xff\xd8\xff\xe0", "JPEG-Bild, 4 Bytes"), (b"kein Bild", "unbekanntes Bildformat, 9 Bytes")]
        for data, described in cases:
            with self.subTest(described):
                image = self.tmp / "parloom-paste-x.png"
                image.write_bytes(data)
                result = self.engine("--analyze-image", str(image), "--meeting-context")
                self.assertEqual(result.stdout.decode(),
                                 f"Bildbeschreibung (Stand-in-Engine, Meeting-Kontext): {described}\n")
        image.write_bytes(b"")
        self.assertEqual(self.engine("--analyze-image", str(image), "--meeting-context").returncode, 1)

    def test_scenarios_for_wrong_types_and_non_json(self):
        args = ("--push-file", "/nirgends.pdf", "--source-type", "meeting-attachment")
        wrong = self.engine(*args, FERRYDOCK_SCENARIO="wrong-types")
        self.assertEqual(json.loads(wrong.stdout), {"slug": 5, "name": None, "chars": -3, "method": ["x"]})
        plain = self.engine("--push-meeting", stdin=note_input(), FERRYDOCK_SCENARIO="not-json")
        self.assertEqual(plain.returncode, 0)
        with self.assertRaises(ValueError):
            json.loads(plain.stdout)
        self.assertEqual(self.store_files(), [])


if __name__ == "__main__":
    unittest.main()
