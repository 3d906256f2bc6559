"""The download host (stand-ins/downloads) and the llama-server stand-in, driven with curl the
way Parloom drives them."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

STAND_INS = Path(__file__).resolve().parents[2] / "stand-ins"
sys.path.insert(0, str(STAND_INS / "downloads"))
import fixtures  # noqa: E402
from test_assistant_tools import free_port  # noqa: E402

MODEL = fixtures.EMBED_MODEL
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
ARCHIVE = fixtures.LLAMA_ARCHIVE


class Host:
    def __init__(self, tmp, rules=()):
        self.log = tmp / "requests.log"
        self.rules = tmp / "rules.json"
        port_file = tmp / "port"
        args = [sys.executable, str(STAND_INS / "downloads" / "serve.py"), "--port-file", str(port_file),
                "--log", str(self.log), "--rules", str(self.rules)]
        for rule in rules:
            args += ["--rule", rule]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.proc.stdout.close()
        self.assert_port_file = port_file.read_text().strip() == str(self.port)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def requests(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def curl(*args):
    return subprocess.run(["curl", *args], capture_output=True)


class FixtureTests(unittest.TestCase):
    def test_fixtures_are_the_same_bytes_every_time(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            self.assertEqual(fixtures.build(a), fixtures.build(b))
            listing = subprocess.run(["tar", "-tzf", os.path.join(a, ARCHIVE.lstrip("/"))],
                                     capture_output=True, text=True, check=True).stdout.split()
            self.assertIn("llama-b9949/llama-server", listing)

    def test_the_build_pins_the_digests_of_the_fixtures_it_checks(self):
        # The product checks these downloads against their pins; a changed stand-in inside one
        # (llama-server, bun) needs a new pin.
        cmake = (STAND_INS.parent / "CMakeLists.txt").read_text()
        with tempfile.TemporaryDirectory() as out:
            digests = fixtures.build(out)
        for variable, path in (("PARLOOM_LLAMA_ARCHIVE_SHA256", ARCHIVE),
                               ("PARLOOM_BUN_ZIP_SHA256", fixtures.BUN_ZIP),
                               ("PARLOOM_LEGACY_BUN_ZIP_SHA256", fixtures.LEGACY_BUN_ZIP)):
            with self.subTest(variable=variable):
                self.assertIn(f'set({variable} "{digests[path]}"', cmake,
                              f"the stand-in in {path} changed: put its digest into CMakeLists.txt")


class ServeTests(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="serve-test-"))
        self.out = self.tmp / "out"

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.tmp)])

    def host(self, *rules):
        host = Host(self.tmp, rules)
        self.addCleanup(host.close)
        self.assertTrue(host.assert_port_file)
        return host

    def test_resolve_paths_redirect_and_every_header_block_has_a_length(self):
        host = self.host()
        head = curl("-sIL", host.url(MODEL)).stdout.decode()
        lengths = [line for line in head.splitlines() if line.lower().startswith("content-length:")]
        self.assertEqual(len(lengths), 2)
        self.assertEqual(lengths[-1].split(":")[1].strip(), "262144")
        self.assertEqual(curl("-fsSL", host.url(MODEL), "-o", str(self.out)).returncode, 0)
        self.assertEqual(hashlib.sha256(self.out.read_bytes()).digest(),
                         hashlib.sha256(fixtures.FIXTURES[MODEL]()).digest())
        self.assertEqual([r["path"] for r in host.requests()],
                         [MODEL, "/cdn-lfs" + MODEL, MODEL, "/cdn-lfs" + MODEL])

    def test_a_break_once_is_resumed_with_a_range(self):
        host = self.host(f"{MODEL}=break-once-at=60")
        self.assertEqual(curl("-fsSL", host.url(MODEL), "-o", str(self.out)).returncode, 18)
        self.assertEqual(self.out.stat().st_size, 262144 * 60 // 100)
        self.assertEqual(curl("-fsSL", host.url(MODEL), "-o", str(self.out), "-C", "-").returncode, 0)
        self.assertEqual(self.out.read_bytes(), fixtures.FIXTURES[MODEL]())
        self.assertEqual(host.requests()[-1]["range"], f"bytes={262144 * 60 // 100}-")

    def test_faults_per_path(self):
        host = self.host()
        cases = [
            # fault rule, HEAD content-length (None = absent), curl exit, downloaded bytes
            ("no-length", None, 0, 262144),
            ("wrong-length", "263144", 0, 262144),
            ("missing", None, 22, None),
            ("size=5000", "5000", 0, 5000),
        ]
        for rule, announced, code, size in cases:
            with self.subTest(rule=rule):
                host.rules.write_text(json.dumps({MODEL: rule}))
                self.out.unlink(missing_ok=True)
                head = curl("-sI", host.url("/cdn-lfs" + MODEL)).stdout.decode()
                lengths = [l.split(":")[1].strip() for l in head.splitlines() if l.lower().startswith("content-length:")]
                if rule != "missing":
                    self.assertEqual(lengths[-1] if lengths else None, announced)
                result = curl("-fsSL", host.url(MODEL), "-o", str(self.out))
                self.assertEqual(result.returncode, code)
                self.assertEqual(self.out.stat().st_size if self.out.exists() else None, size)

        host.rules.write_text(json.dumps({ARCHIVE: "tampered"}))
        self.assertEqual(curl("-fsSL", host.url(ARCHIVE), "-o", str(self.out)).returncode, 0)
        good = fixtures.FIXTURES[ARCHIVE]()
        data = self.out.read_bytes()
        self.assertEqual(len(data), len(good))
        self.assertNotEqual(data, good)

    def test_a_slow_path_still_delivers_every_byte(self):
        # The throttle shows only in how long a download takes, and that is the benchmarks' to
        # measure: here the paced pieces must add up to the whole file.
        host = self.host(f"{fixtures.SPEECH_PROJECTOR}=slow=65536")
        self.assertEqual(curl("-fsSL", host.url(fixtures.SPEECH_PROJECTOR), "-o", str(self.out)).returncode, 0)
        self.assertEqual(self.out.read_bytes(), fixtures.FIXTURES[fixtures.SPEECH_PROJECTOR]())


class LlamaServerTests(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="llama-test-"))
        self.model = self.tmp / "m.gguf"
        self.model.write_bytes(b"GGUF")
        self.log = self.tmp / "log"

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.tmp)])

    def start(self, argv, **env):
        proc = subprocess.Popen([str(STAND_INS / "llama" / "llama-server"), *argv],
                                stderr=subprocess.DEVNULL,
                                env={**os.environ, "PARLOOM_STANDIN_LLAMA_LOG": str(self.log), **env})
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    def embed_argv(self, port, model=None):
        return ["-m", str(model or self.model), "--host", "127.0.0.1", "--port", str(port), "--embedding",
                "--pooling", "cls"]

    def health(self, port):
        try:
            return NO_PROXY.open(f"http://127.0.0.1:{port}/health", timeout=3).status
        except urllib.error.HTTPError as err:
            return err.code
        except OSError:
            return 0

    def wait_for(self, port, code, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.health(port) == code:
                return True
            time.sleep(0.05)
        return False

    def test_loading_then_ready_and_logged(self):
        port = free_port()
        self.start(self.embed_argv(port), PARLOOM_STANDIN_LLAMA_LOAD_MS="800")
        self.assertTrue(self.wait_for(port, 503))
        self.assertTrue(self.wait_for(port, 200))
        line = json.loads(self.log.read_text().splitlines()[0])
        self.assertEqual(line["argv"], self.embed_argv(port))
        self.assertIn("PATH", line["env"])

    def test_refusals(self):
        port = free_port()
        cases = [
            (self.embed_argv(port)[:-1], 2),
            (self.embed_argv(port) + ["--extra"], 2),
            (["-m", str(self.model), "--host", "0.0.0.0", "--port", str(port), "--embedding", "--pooling", "cls"], 2),
            (self.embed_argv(port, self.tmp / "absent.gguf"), 1),
        ]
        for argv, code in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.start(argv).wait(timeout=10), code)

    def test_a_taken_port_ends_the_second_server(self):
        port = free_port()
        self.start(self.embed_argv(port))
        self.assertTrue(self.wait_for(port, 200))
        self.assertEqual(self.start(self.embed_argv(port)).wait(timeout=10), 1)

    def test_never_ready_and_crash(self):
        port = free_port()
        self.start(self.embed_argv(port), PARLOOM_STANDIN_LLAMA_MODE="never-ready", PARLOOM_STANDIN_LLAMA_LOAD_MS="0")
        self.assertTrue(self.wait_for(port, 503), "listening, and never ready")
        crashing = self.start(self.embed_argv(free_port()), PARLOOM_STANDIN_LLAMA_MODE="crash",
                              PARLOOM_STANDIN_LLAMA_LOAD_MS="100")
        self.assertEqual(crashing.wait(timeout=10), 1)


if __name__ == "__main__":
    unittest.main()
