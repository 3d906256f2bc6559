"""Tests of the stand-ins for the macOS tools the shell runs: screencapture and the
frontmost-window script of osascript."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

BIN = Path(__file__).resolve().parents[2] / "stand-ins" / "bin"
TOPIC_SCRIPT = (
    'tell application "System Events"\n'
    "  set p to first application process whose frontmost is true\n"
    "  set appName to name of p\n"
    '  set winTitle to ""\n'
    "  try\n"
    "    set winTitle to name of front window of p\n"
    "  end try\n"
    '  return appName & "\\n" & winTitle\n'
    "end tell"
)


def run(tool, *args, **env):
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    return subprocess.run([str(BIN / tool), *args], capture_output=True, env={**base, **env})


class ScreencaptureTests(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="screencapture-test-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.path = self.dir / "Screenshot 2026-03-02 09.05.03.png"

    def test_a_region_is_saved_as_png(self):
        result = run("screencapture", "-i", str(self.path))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(self.path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n"))

    def test_cancel_and_failure_leave_no_file(self):
        for outcome, stderr in (("cancel", b""), ("fail", b"screencapture: could not create image from display\n")):
            result = run("screencapture", "-i", str(self.path), PARLOOM_STANDIN_SCREENCAPTURE=outcome)
            self.assertEqual((result.returncode, result.stderr), (1, stderr), outcome)
            self.assertFalse(self.path.exists(), outcome)

    def test_an_empty_file_is_written_over_and_a_picture_never(self):
        self.path.write_bytes(b"")
        self.assertEqual(run("screencapture", "-i", str(self.path)).returncode, 0)
        self.assertTrue(self.path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n"))
        self.path.write_bytes(b"older capture")
        self.assertNotEqual(run("screencapture", "-i", str(self.path)).returncode, 0)
        self.assertEqual(self.path.read_bytes(), b"older capture")


class FrontmostWindowTests(unittest.TestCase):
    def test_answers_application_and_title_on_two_lines(self):
        result = run("osascript", "-e", TOPIC_SCRIPT,
                     PARLOOM_STANDIN_FRONT_APP="Safari", PARLOOM_STANDIN_FRONT_TITLE="Start — Seite")
        self.assertEqual((result.returncode, result.stdout.decode("utf-8")), (0, "Safari\nStart — Seite\n"))

    def test_without_a_frontmost_application_it_fails_like_a_missing_permission(self):
        result = run("osascript", "-e", TOPIC_SCRIPT)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Not authorized", result.stderr)


class NotificationCommandLineTests(unittest.TestCase):
    """osascript reads its options as getopt does: up to the first operand or "--"."""

    SCRIPT = "on run argv\ndisplay notification (item 2 of argv) with title (item 1 of argv)\nend run"

    def test_options_end_at_the_first_operand_or_at_a_double_dash(self):
        cases = (
            (["-e", self.SCRIPT, "Titel", "Text"], ("Titel", "Text")),
            (["-e", self.SCRIPT, "--", "-e x", "-s"], ("-e x", "-s")),
            (["-e", self.SCRIPT, "--", "--", "-"], ("--", "-")),
            (["-e", self.SCRIPT, "Titel", "-e x"], ("Titel", "-e x")),
            # Before the first operand an argument like "-e x" is one more statement.
            (["-e", self.SCRIPT, "-e x", "Text"], ("Text", "")),
        )
        with tempfile.TemporaryDirectory() as folder:
            log = Path(folder) / "log.jsonl"
            for argv, (title, body) in cases:
                log.write_text("")
                result = run("osascript", *argv, PARLOOM_STANDIN_NOTIFY_LOG=str(log))
                self.assertEqual(result.returncode, 0, (argv, result.stderr))
                record = json.loads(log.read_text())
                self.assertEqual((record["title"], record["body"]), (title, body), argv)

    def test_an_unknown_option_is_refused(self):
        result = run("osascript", "-e", self.SCRIPT, "-x", "Text")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"illegal option -- x", result.stderr)


class SwVersTests(unittest.TestCase):
    def test_prints_the_systems_version_or_what_the_test_asks_for(self):
        release = Path("/etc/os-release").read_text()
        version = next(line.split("=", 1)[1].strip().strip('"') for line in release.splitlines()
                       if line.startswith("VERSION_ID="))
        cases = ((None, 0, f"{version}\n"), ("14.5", 0, "14.5\n"), ("empty", 0, ""), ("fail", 1, ""))
        for value, code, out in cases:
            env = {} if value is None else {"PARLOOM_STANDIN_SW_VERS": value}
            result = run("sw_vers", "-productVersion", **env)
            self.assertEqual((result.returncode, result.stdout.decode()), (code, out), value)
        self.assertEqual(run("sw_vers", "-buildVersion").returncode, 64)


if __name__ == "__main__":
    unittest.main()
