"""The stand-ins behind the assistant integrations: ditto, pkill, defaults, and the engine's MCP
server over HTTP and stdio, run as Parloom runs them."""

import json
import os
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BIN = ROOT / "stand-ins" / "bin"
ENGINE = ROOT / "stand-ins" / "engine" / "ferry_dock.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Home(unittest.TestCase):
    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="assistant-tools-"))
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.log = self.home / "tools.jsonl"
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
                    "PARLOOM_STANDIN_TOOL_LOG": str(self.log)}

    def run_tool(self, tool, *args, stdin=b"", timeout=30, **env):
        return subprocess.run([str(BIN / tool), *args], input=stdin, capture_output=True, timeout=timeout,
                              env={**self.env, **env})

    def logged(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()]


class DittoTests(Home):
    def setUp(self):
        super().setUp()
        self.source = self.home / "parloom"
        (self.source / "sub").mkdir(parents=True)
        (self.source / "SKILL.md").write_text("text")
        (self.source / "sub" / "a.txt").write_text("a")

    def test_archives_the_folder_or_its_contents(self):
        cases = [(["--keepParent"], ["parloom/", "parloom/SKILL.md", "parloom/sub/", "parloom/sub/a.txt"]),
                 ([], ["SKILL.md", "sub/", "sub/a.txt"])]
        for extra, names in cases:
            with self.subTest(extra=extra):
                target = self.home / "out.zip"
                result = self.run_tool("ditto", "-c", "-k", "--norsrc", "--noextattr", *extra, str(self.source), str(target))
                self.assertEqual(result.returncode, 0, result.stderr)
                with zipfile.ZipFile(target) as zf:
                    self.assertEqual(sorted(zf.namelist()), names)

    def test_failures(self):
        failed = self.run_tool("ditto", "-c", "-k", "--norsrc", "--noextattr", str(self.source), str(self.home / "x.zip"),
                               PARLOOM_STANDIN_DITTO="fail")
        self.assertEqual((failed.returncode, failed.stderr.strip()), (1, b"ditto: Couldn't write archive: No space left on device"))
        with self.assertRaises(subprocess.TimeoutExpired):
            self.run_tool("ditto", "-c", "-k", "--norsrc", "--noextattr", str(self.source), str(self.home / "x.zip"),
                          timeout=1, PARLOOM_STANDIN_DITTO="hang")
        self.assertEqual(self.run_tool("ditto", "-x", str(self.source)).returncode, 64)


class PkillTests(Home):
    def sleeper(self, home):
        # The pattern appears on the command line of a shell that waits.
        return subprocess.Popen(["/bin/sh", "-c", "sleep 60 # ferry_dock.py --mcp-serve-http"],
                                env={**self.env, "HOME": home})

    def test_only_matches_with_this_home_are_signalled(self):
        mine, other = self.sleeper(str(self.home)), self.sleeper(str(self.home / "other"))
        for process in (mine, other):
            self.addCleanup(lambda p=process: (p.kill(), p.wait()))
        time.sleep(0.2)
        result = self.run_tool("pkill", "-f", "ferry_dock.py --mcp-serve-http")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(mine.wait(timeout=10), -15)
        self.assertIsNone(other.poll())
        self.assertEqual(self.run_tool("pkill", "-f", "ferry_dock.py --mcp-serve-http").returncode, 1)
        self.assertEqual(self.logged()[0], {"tool": "pkill", "argv": ["-f", "ferry_dock.py --mcp-serve-http"]})


class DefaultsTests(Home):
    def export(self, **env):
        return self.run_tool("defaults", "export", "pbs", "-", **env)

    def test_import_then_export_keeps_the_order(self):
        value = {"b": 1, "NSServicesStatus": {"z": {"x": True}, "a": {}}}
        stored = self.run_tool("defaults", "import", "pbs", "-", stdin=plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
        self.assertEqual(stored.returncode, 0, stored.stderr)
        exported = self.export()
        self.assertEqual(list(plistlib.loads(exported.stdout)), ["b", "NSServicesStatus"])
        self.assertEqual(list(plistlib.loads(exported.stdout)["NSServicesStatus"]), ["z", "a"])
        self.assertEqual(plistlib.loads(self.export(PARLOOM_STANDIN_DEFAULTS="binary").stdout), value)
        self.assertTrue(self.export(PARLOOM_STANDIN_DEFAULTS="binary").stdout.startswith(b"bplist00"))

    def test_faults(self):
        self.assertEqual(plistlib.loads(self.export().stdout), {})
        with self.assertRaises(plistlib.InvalidFileException):
            plistlib.loads(self.export(PARLOOM_STANDIN_DEFAULTS="garbage").stdout)
        self.assertEqual(plistlib.loads(self.export(PARLOOM_STANDIN_DEFAULTS="array").stdout), [{}])
        self.assertEqual(plistlib.loads(self.export(PARLOOM_STANDIN_DEFAULTS="status-not-dict").stdout),
                         {"NSServicesStatus": "kaputt"})
        failed = self.run_tool("defaults", "import", "pbs", "-", stdin=plistlib.dumps({}), PARLOOM_STANDIN_DEFAULTS="import-fail")
        self.assertEqual(failed.returncode, 1)
        self.assertFalse((self.home / "Library/Preferences/pbs.plist").exists())

    def test_a_given_export_is_printed_as_it_is(self):
        given = self.home / "export.plist"
        given.write_bytes(b"<plist><array><array></array></array></plist> not checked")
        self.assertEqual(self.export(PARLOOM_STANDIN_PBS_EXPORT=str(given)).stdout, given.read_bytes())


class McpServerTests(Home):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.data = self.home / "Library" / "Application Support" / "de.halvard.parloom"
        brains = self.home / "brains"
        self.env.update({"GBRAIN_URL": "http://brain.test", "FERRYDOCK_STORE_DIR": str(brains)})
        # One page to find, made the way the engine stores pushes.
        subprocess.run([sys.executable, str(ENGINE), "--push-text"], input=b"Kaffeebohnen aus Kenia\nsind bestellt.",
                       env=self.env, check=True, capture_output=True)

    def serve(self, **env):
        server = subprocess.Popen([sys.executable, str(ENGINE), "--mcp-serve-http", "--host", "127.0.0.1", "--port", str(self.port)],
                                  env={**self.env, **env}, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (server.kill(), server.wait(), server.stderr.close()))
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return server
            except OSError:
                time.sleep(0.05)
        self.fail("the server did not come up: " + server.stderr.read().decode())

    def post(self, body, headers=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/mcp", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json", **(headers or {})}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as err:
            return err.code, None

    def call(self, tool, **arguments):
        return {"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}

    def test_protected_server(self):
        self.serve(PARLOOM_MCP_HTTP_TOKEN="geheim", PARLOOM_MCP_HTTP_TOKEN_LABEL="Claude Desktop")
        cases = [({}, 401), ({"Authorization": "Bearer falsch"}, 401), ({"Authorization": "geheim"}, 401),
                 ({"Authorization": "Bearer geheim", "Origin": "https://evil.example"}, 403),
                 ({"Authorization": "Bearer geheim", "Origin": f"http://127.0.0.1:{self.port}"}, 200)]
        for headers, status in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.post(self.call("search", query="Kenia"), headers)[0], status)
        status, answer = self.post(self.call("search", query="Kenia"), {"Authorization": "Bearer geheim"})
        hits = json.loads(answer["result"]["content"][0]["text"])
        self.assertEqual([hit["title"] for hit in hits], ["Kaffeebohnen aus Kenia"])
        lines = [json.loads(line) for line in (self.data / "mcp_activity.jsonl").read_text().splitlines()]
        self.assertEqual(len(lines), 2)  # only the answered requests
        self.assertEqual({k: v for k, v in lines[-1].items() if k != "ts"},
                         {"method": "tools/call", "tool": "search", "token_label": "Claude Desktop", "query": "Kenia"})

    def test_tools_of_an_open_server(self):
        self.serve()
        self.assertEqual(self.post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})[1]["result"]["serverInfo"]["name"], "parloom")
        names = [tool["name"] for tool in self.post({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})[1]["result"]["tools"]]
        self.assertEqual(names, ["search", "get_page", "think"])
        think = json.loads(self.post(self.call("think", question="Kaffeebohnen"))[1]["result"]["content"][0]["text"])
        self.assertTrue(think["citations"])
        page = json.loads(self.post(self.call("get_page", slug=think["citations"][0]))[1]["result"]["content"][0]["text"])
        self.assertIn("sind bestellt.", page["content"])
        missing = self.post(self.call("get_page", slug="gibt-es-nicht"))[1]["result"]
        self.assertTrue(missing["isError"])
        self.assertEqual(self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})[0], 202)
        self.assertEqual(self.post({"jsonrpc": "2.0", "id": 3, "method": "nope"})[1]["error"]["code"], -32601)

    def test_a_taken_port_ends_with_one_line(self):
        self.serve()
        second = subprocess.run([sys.executable, str(ENGINE), "--mcp-serve-http", "--host", "127.0.0.1", "--port", str(self.port)],
                                env=self.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(len(second.stderr.decode().strip().splitlines()), 1)
        self.assertIn(f"127.0.0.1:{self.port}", second.stderr.decode())

    def test_stdio_follows_the_push_target_of_the_settings(self):
        self.data.mkdir(parents=True)
        (self.data / "settings.json").write_text(json.dumps(
            {"default_gbrain": "b", "gbrain_profiles": [{"id": "a", "url": "http://other"}, {"id": "b", "url": "http://brain.test"}]}))
        env = {k: v for k, v in self.env.items() if k != "GBRAIN_URL"}
        messages = [{"jsonrpc": "2.0", "id": 1, "method": "initialize"}, self.call("search", query="Kenia")]
        result = subprocess.run([sys.executable, str(ENGINE), "--mcp-serve"], env=env, capture_output=True, timeout=30,
                                input="\n".join(json.dumps(m) for m in messages).encode() + b"\n")
        answers = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual([a["id"] for a in answers], [1, 7])
        self.assertEqual(len(json.loads(answers[1]["result"]["content"][0]["text"])), 1)


if __name__ == "__main__":
    unittest.main()
