"""The stand-ins for date and textutil, run as Parloom runs them."""

import os
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

BIN = Path(__file__).resolve().parents[2] / "stand-ins" / "bin"


def run(tool, *args, env=None):
    return subprocess.run([str(BIN / tool), *args], capture_output=True, text=True,
                          env={**os.environ, **(env or {})})


class DateTests(unittest.TestCase):
    def test_bsd_adjustments_and_formats(self):
        cases = [
            ("2026-03-02", ["+%F"], "2026-03-02"),
            ("2026-03-02", ["-v-1d", "+%F"], "2026-03-01"),
            ("2026-03-02", ["-v-2d", "+%F"], "2026-02-28"),
            ("2026-03-02", ["-v-0d", "+%F"], "2026-03-02"),
            ("2026-03-02", ["-v-60d", "+%F"], "2026-01-01"),
            ("2024-03-01", ["-v", "-1d", "+%F"], "2024-02-29"),
            ("2026-03-15T23:30:00", ["-v-1m", "-v+1H", "+%F %H"], "2026-02-16 00"),
            ("2026-01-05", ["-v+1w", "-v-1d", "+%F"], "2026-01-11"),
            ("2026-03-02", ["+%u"], "1"),
            ("2026-03-02T08:05:03", ["+%H"], "08"),
            ("2026-03-02T09:05:03", ["+%Y-%m-%d %H.%M.%S"], "2026-03-02 09.05.03"),
        ]
        for now, args, expected in cases:
            with self.subTest(now=now, args=args):
                result = run("date", *args, env={"PARLOOM_STANDIN_DATE_NOW": now})
                self.assertEqual((result.returncode, result.stdout), (0, expected + "\n"), result.stderr)

    def test_gnu_options_and_bad_adjustments_fail(self):
        for args in (["-d", "yesterday", "+%F"], ["-v-1x", "+%F"], ["-v3d", "+%F"], ["-v-d", "+%F"], ["+%F", "extra"]):
            with self.subTest(args=args):
                result = run("date", *args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
        self.assertEqual(run("date", "+%F", env={"PARLOOM_STANDIN_DATE_FAIL": "1"}).returncode, 1)


class GbrainTests(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="gbrain-test-"))
        self.log = self.tmp / "log"

    def tearDown(self):
        for p in self.tmp.iterdir():
            p.unlink()
        self.tmp.rmdir()

    def dream(self, *args, mode="ok", **env):
        with open(os.devnull, "rb") as null:
            return subprocess.run([str(BIN / "gbrain"), "dream", "--json", *args], capture_output=True,
                                  stdin=null, env={**os.environ, "PARLOOM_STANDIN_GBRAIN": mode,
                                                   "PARLOOM_STANDIN_GBRAIN_LOG": str(self.log), **env})

    def test_dream_prints_six_lines_and_logs_the_run(self):
        result = self.dream("--dry-run", PATH="/x/.bun/bin:/usr/bin")
        lines = result.stdout.decode().split("\n")
        self.assertEqual((result.returncode, len(lines), lines[-1]), (0, 7, ""))
        self.assertIn('"dry_run":true', lines[5])
        self.assertEqual(self.log.read_text().splitlines(),
                         ["argv=dream --json --dry-run", "path=/x/.bun/bin:/usr/bin", "stdin=/dev/null"])
        crlf = self.dream(PARLOOM_STANDIN_GBRAIN_CRLF="1").stdout
        self.assertEqual(crlf.count(b"\r\n"), 6)

    def test_modes(self):
        cases = [("empty", 0, 0, 0), ("fail", 1, 0, 1000), ("fail-silent", 1, 0, 0)]
        for mode, code, out, err in cases:
            with self.subTest(mode=mode):
                result = self.dream(mode=mode)
                self.assertEqual((result.returncode, len(result.stdout), len(result.stderr.decode())),
                                 (code, out, err))
        slow = self.dream(mode="slow", PARLOOM_STANDIN_GBRAIN_DELAY="0")
        self.assertEqual((slow.returncode, slow.stdout.count(b"\n")), (0, 6))

    def test_unknown_commands_fail(self):
        result = subprocess.run([str(BIN / "gbrain"), "doctor"], capture_output=True)
        self.assertEqual(result.returncode, 64)


class TextutilTests(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="textutil-test-"))
        self.source = self.tmp / "in.html"
        self.source.write_text('<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>'
                               "<h1>Entwurf &amp; Plan</h1><p>Erster <b>Absatz</b></p><ul><li>Punkt</li></ul>"
                               "</body></html>", encoding="utf-8")

    def tearDown(self):
        for p in self.tmp.iterdir():
            p.unlink()
        self.tmp.rmdir()

    def test_docx_is_a_word_document_with_the_paragraphs(self):
        out = self.tmp / "out.docx"
        result = run("textutil", "-convert", "docx", "-output", str(out), str(self.source))
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(out) as docx:
            self.assertEqual(set(docx.namelist()), {"[Content_Types].xml", "_rels/.rels", "word/document.xml"})
            document = docx.read("word/document.xml").decode("utf-8")
        self.assertEqual(document.count("<w:p>"), 3)
        self.assertIn("Entwurf &amp; Plan", document)
        self.assertIn("Erster Absatz", document)

    def test_txt_and_failures(self):
        out = self.tmp / "out.md"
        self.assertEqual(run("textutil", "-convert", "txt", "-output", str(out), str(self.source)).returncode, 0)
        self.assertEqual(out.read_text(encoding="utf-8"), "Entwurf & Plan\nErster Absatz\nPunkt\n")
        failing = run("textutil", "-convert", "docx", "-output", str(out), str(self.source),
                      env={"PARLOOM_STANDIN_TEXTUTIL_FAIL": ""})
        self.assertEqual((failing.returncode, failing.stderr), (1, ""))
        self.assertEqual(run("textutil", "-convert", "rtf", "-output", str(out), str(self.source)).returncode, 2)


if __name__ == "__main__":
    unittest.main()
