"""The GBrain, Bun and npm stand-ins, run as the local GBrain install runs them."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

STAND_INS = Path(__file__).resolve().parents[2] / "stand-ins"

PACKAGE = "x/gbrain#058f448b9a4ba3d522e2c2a7a4615bccdd00ae76"


class Home(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = Path(self.tmp.name)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PARLOOM_STANDIN_")}
        self.env.update(HOME=str(self.home), PATH="/nonexistent", PARLOOM_STANDIN_TOOL_LOG=str(self.home / "log"))

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, program, *args, **env):
        return subprocess.run([str(program), *args], capture_output=True, text=True, env={**self.env, **env})

    def gbrain(self, *args, **env):
        return self.run_tool(STAND_INS / "gbrain" / "gbrain", *args, **env)

    def config(self):
        return json.loads((self.home / ".gbrain" / "config.json").read_text())


class GbrainTests(Home):
    def test_state_keeps_foreign_members_and_the_previous_store(self):
        state = self.home / ".gbrain"
        state.mkdir()
        (state / "config.json").write_text('{"other_tool": {"a": 1}}')
        self.assertEqual(self.gbrain("init", "--pglite", "--embedding-model", "openai:bge-m3",
                                     "--embedding-dimensions", "1024").returncode, 0)
        self.assertEqual(self.config()["other_tool"], {"a": 1})
        self.assertEqual(self.config()["embedding_dimensions"], 1024)
        (state / "brain.pglite" / "marker").write_text("first")
        self.assertEqual(self.gbrain("reinit-pglite", "--embedding-model", "openai:x", "--embedding-dimensions",
                                     "768", "--yes", "--no-sync").returncode, 0)
        self.assertEqual((state / "brain.pglite.bak" / "marker").read_text(), "first")
        self.assertEqual(self.config()["embedding_model"], "openai:x")
        self.assertEqual(self.gbrain("config", "set", "spend.posture", "tokenmax").returncode, 0)
        self.assertEqual(self.gbrain("config", "unset", "spend.posture").returncode, 0)
        self.assertNotIn("spend.posture", self.config())

    def test_unknown_forms_are_refused(self):
        for args in (["init", "--pglite"], ["init", "--pglite", "--force", "--embedding-model", "m"],
                     ["apply-migrations"], ["embed"], ["doctor"], ["config", "set", "k"], ["nothing"]):
            with self.subTest(args=args):
                self.assertEqual(self.gbrain(*args).returncode, 64)

    def test_faults_per_command(self):
        fault = "config set spend.posture=fail,embed=fail-stdout"
        self.assertEqual(self.gbrain("config", "set", "spend.posture", "x", PARLOOM_STANDIN_GBRAIN_FAULT=fault).returncode, 1)
        self.assertEqual(self.gbrain("config", "set", "other", "x", PARLOOM_STANDIN_GBRAIN_FAULT=fault).returncode, 0)
        silent = self.gbrain("embed", "--stale", PARLOOM_STANDIN_GBRAIN_FAULT=fault)
        self.assertEqual((silent.returncode, silent.stderr, len(silent.stdout)), (1, "", 1000))

    def test_doctor_modes(self):
        cases = {"ok": (0, "ok"), "warn": (0, "warn"), "exit1-json": (1, "error")}
        for mode, (code, status) in cases.items():
            with self.subTest(mode=mode):
                result = self.gbrain("doctor", "--json", PARLOOM_STANDIN_GBRAIN_DOCTOR=mode)
                self.assertEqual((result.returncode, json.loads(result.stdout)["status"]), (code, status))
        broken = self.gbrain("doctor", "--json", PARLOOM_STANDIN_GBRAIN_DOCTOR="not-json")
        self.assertRaises(ValueError, json.loads, broken.stdout)

    def test_runs_are_logged_with_their_environment(self):
        self.gbrain("--version", HTTPS_PROXY="http://proxy.test:3128")
        entry = json.loads((self.home / "log").read_text().splitlines()[-1])
        self.assertEqual(entry["argv"], ["--version"])
        self.assertEqual(entry["env"]["HTTPS_PROXY"], "http://proxy.test:3128")


class InstallTests(Home):
    def test_bun_install_lays_out_the_gbrain_command_with_its_version(self):
        result = self.run_tool(STAND_INS / "bin" / "bun", "install", "-g", PACKAGE, PARLOOM_STANDIN_GBRAIN_NEXT_VERSION="1.2.3")
        self.assertEqual(result.returncode, 0, result.stderr)
        version = self.run_tool(self.home / ".bun" / "bin" / "gbrain", "--version")
        self.assertEqual(version.stdout, "1.2.3\n")

    def test_npm_install_writes_the_entry_script_the_legacy_bun_runs(self):
        prefix = self.home / "prefix"
        npm = self.run_tool(STAND_INS / "bin" / "npm", "install", "-g", "--allow-git=all", "--ignore-scripts", PACKAGE,
                            PARLOOM_STANDIN_NPM_PREFIX=str(prefix))
        self.assertEqual(npm.returncode, 0, npm.stderr)
        entry = prefix / "lib" / "node_modules" / "gbrain" / "src" / "cli.ts"
        legacy = self.run_tool(STAND_INS / "bin" / "bun", str(entry), "--version", PARLOOM_STANDIN_BUN="sigill")
        self.assertEqual(legacy.stdout, "0.9.0\n")
        refused = self.run_tool(STAND_INS / "bin" / "npm", "install", "-g", PACKAGE, PARLOOM_STANDIN_NPM_PREFIX=str(prefix))
        self.assertEqual(refused.returncode, 64)

    def test_failing_and_malformed_installs(self):
        bun = STAND_INS / "bin" / "bun"
        self.assertEqual(self.run_tool(bun, "install", "-g", PACKAGE, PARLOOM_STANDIN_BUN_INSTALL="fail").returncode, 1)
        self.assertEqual(self.run_tool(bun, "install", "-g", "gbrain").returncode, 1)
        self.assertFalse((self.home / ".bun" / "bin" / "gbrain").exists())


if __name__ == "__main__":
    unittest.main()
