"""The stand-in engine's data jobs and the Notes side of the osascript stand-in."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

from test_ferry_dock import EngineTestCase

OSASCRIPT = Path(__file__).resolve().parents[2] / "stand-ins" / "bin" / "osascript"
FOLDERS = 'tell application "Notes" to get name of every folder'


def lines(output):
    return [json.loads(line) for line in output.splitlines()]


class DataJobTests(EngineTestCase):
    def test_export_reports_each_page_and_writes_a_zip_of_slugs(self):
        for text in ("# Anna\nerste", "# Bert\nzweite"):
            self.push(text)
        target = self.tmp / "out.zip"
        events = lines(self.ok("--export-zip", str(target)))
        self.assertEqual(events[0], {"event": "progress", "phase": "liste", "done": 0})
        self.assertEqual([e["phase"] for e in events[1:-1]], ["export", "export"])
        self.assertEqual(events[-1]["event"], "done")
        self.assertEqual(events[-1]["ok"], 2)
        with zipfile.ZipFile(target) as archive:
            self.assertEqual(sorted(archive.namelist()), ["anna.md", "bert.md"])

    def test_import_counts_ok_empty_and_failed(self):
        folder = self.tmp / "in"
        folder.mkdir()
        (folder / "a.md").write_text("Inhalt A", encoding="utf-8")
        (folder / "b.md").write_text("  \n", encoding="utf-8")
        (folder / "c.md").write_bytes(b"\xff\xfe kaputt")
        (folder / "d.txt").write_text("kein Markdown", encoding="utf-8")
        final = lines(self.ok("--import-dir", str(folder)))[-1]
        self.assertEqual((final["ok"], final["empty"], final["failed"], final["aborted"]), (1, 1, 1, False))

    def test_scenarios(self):
        folder = self.tmp / "in"
        folder.mkdir()
        for name in ("a", "b", "c"):
            (folder / f"{name}.md").write_text(name, encoding="utf-8")
        cases = {
            "crash-midway": (3, 1),  # exit status, progress lines, no final report
            "no-final": (0, 3),
        }
        for scenario, (status, progress) in cases.items():
            with self.subTest(scenario=scenario):
                result = self.engine("--import-dir", str(folder), env={"FERRYDOCK_DATA_SCENARIO": scenario})
                self.assertEqual(result.returncode, status)
                events = lines(result.stdout.decode())
                self.assertEqual(len(events), progress)
                self.assertTrue(all(e["event"] == "progress" for e in events))
        junk = self.engine("--import-dir", str(folder), env={"FERRYDOCK_DATA_SCENARIO": "junk"})
        self.assertIn(b"Lade Seiten", junk.stdout)

    def test_grandchild_keeps_the_output_open_until_the_group_dies(self):
        folder = self.tmp / "in"
        folder.mkdir()
        (folder / "a.md").write_text("a", encoding="utf-8")
        child = subprocess.Popen(self.command(["--import-dir", str(folder)]), stdout=subprocess.PIPE,
                                 env={**self.env, "FERRYDOCK_DATA_SCENARIO": "grandchild"},
                                 start_new_session=True)
        self.assertEqual(json.loads(child.stdout.readline())["event"], "progress")
        time.sleep(0.3)
        os.killpg(child.pid, 9)
        self.assertEqual(child.stdout.read(), b"")
        child.stdout.close()
        child.wait()

    def test_names_that_are_not_utf8_come_as_lone_surrogate_escapes(self):
        folder = self.tmp / "in"
        folder.mkdir()
        (folder / os.fsdecode(b"n\xff.md")).write_text("n", encoding="utf-8")
        output = self.ok("--import-dir", str(folder))
        self.assertIn('"current": "n\\udcff.md"', output)
        self.assertEqual(lines(output)[-1]["ok"], 1)

    def test_linger_closes_the_output_and_goes_on(self):
        folder = self.tmp / "in"
        folder.mkdir()
        (folder / "a.md").write_text("a", encoding="utf-8")
        pid_file = self.tmp / "engine.pid"
        child = subprocess.Popen(self.command(["--import-dir", str(folder)]), stdout=subprocess.PIPE,
                                 env={**self.env, "FERRYDOCK_DATA_SCENARIO": "linger",
                                      "FERRYDOCK_DATA_PIDFILE": str(pid_file)},
                                 start_new_session=True)
        self.addCleanup(child.wait)
        self.addCleanup(os.killpg, child.pid, 9)
        self.assertEqual(json.loads(child.stdout.readline())["event"], "progress")
        self.assertEqual(child.stdout.read(), b"")
        child.stdout.close()
        while not pid_file.exists():
            time.sleep(0.02)
        self.assertEqual(int(pid_file.read_text()), child.pid)
        self.assertIsNone(child.poll())


class NotesStandInTests(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="notes-standin-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.notes = {"Notizen": [{"name": "Plan", "body": "<p>eins</p>"}, {"name": "Leer", "body": None}],
                      "Arbeit": [{"name": "Bericht", "body": "<p>zwei</p>"}]}

    def run_tool(self, *args, **env):
        return subprocess.run([sys.executable, str(OSASCRIPT), *args], capture_output=True,
                              env={**os.environ, "PARLOOM_STANDIN_NOTES": json.dumps(self.notes), **env})

    def export(self, wanted):
        script = self.tmp / "export.applescript"
        script.write_text('tell application "Notes"\nend tell\n', encoding="utf-8")
        out = self.tmp / ("out-" + wanted)
        out.mkdir()
        return self.run_tool(str(script), str(out), wanted), out

    def test_folder_list_joins_names(self):
        self.assertEqual(self.run_tool("-e", FOLDERS).stdout, b"Notizen, Arbeit\n")
        default = subprocess.run([sys.executable, str(OSASCRIPT), "-e", FOLDERS], capture_output=True,
                                 env={k: v for k, v in os.environ.items() if k != "PARLOOM_STANDIN_NOTES"})
        self.assertEqual(default.stdout, b"Notizen\n")

    def test_export_numbers_every_note_and_skips_null_bodies(self):
        result, out = self.export("")
        self.assertEqual(result.stdout.decode(), "Plan\nLeer\nBericht\n")
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["0001.html", "0003.html"])
        result, out = self.export("Arbeit")
        self.assertEqual((result.stdout.decode(), [p.name for p in out.iterdir()]), ("Bericht\n", ["0001.html"]))
        result, _ = self.export("Unbekannt")
        self.assertEqual(result.returncode, 1)

    def test_modes(self):
        self.assertEqual(self.run_tool("-e", FOLDERS, PARLOOM_STANDIN_OSASCRIPT="deny").returncode, 1)
        self.assertEqual(len(self.run_tool("-e", FOLDERS, PARLOOM_STANDIN_OSASCRIPT="flood").stdout), 1 << 20)
        with self.assertRaises(subprocess.TimeoutExpired):
            subprocess.run([sys.executable, str(OSASCRIPT), "-e", FOLDERS], capture_output=True, timeout=1,
                           env={**os.environ, "PARLOOM_STANDIN_OSASCRIPT": "hang"})


if __name__ == "__main__":
    unittest.main()
