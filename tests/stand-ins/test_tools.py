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
