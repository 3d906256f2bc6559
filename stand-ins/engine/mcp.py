"""The stand-in engine's MCP server: JSON-RPC 2.0 over HTTP ("--mcp-serve-http", POST /mcp) or
over stdio ("--mcp-serve", one message per line), with the tools search, get_page and think.

Over HTTP the knowledge base is GBRAIN_URL's; over stdio it is the push target of Parloom's
settings file, read at every call, so a client always reaches the knowledge base Parloom pushes
into.  With PARLOOM_MCP_HTTP_TOKEN set every request needs "Authorization: Bearer <token>"
(401 otherwise); a request from a web page of another origin gets 403.  Each answered request
appends {"ts", "method", "tool", "token_label", "query"} to DATA/mcp_activity.jsonl.
"""

from __future__ import annotations

import hmac
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable
from urllib.parse import urlsplit

import brain
import common

PROTOCOL_VERSION = "2025-03-26"
TOKEN_ENV = "PARLOOM_MCP_HTTP_TOKEN"
LABEL_ENV = "PARLOOM_MCP_HTTP_TOKEN_LABEL"
MAX_BODY = 4 * 1024 * 1024
LOCAL_HOSTS = {"127.0.0.1", "localhost", "::1"}

TOOLS = [
    {"name": "search", "description": "Seiten des Gbrain nach Wörtern finden",
     "inputSchema": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}},
    {"name": "get_page", "description": "Eine Seite ganz lesen",
     "inputSchema": {"type": "object", "properties": {"slug": {"type": "string"}}, "required": ["slug"]}},
    {"name": "think", "description": "Eine Frage aus den Seiten beantworten, mit Quellen",
     "inputSchema": {"type": "object", "properties": {"question": {"type": "string"}},
                     "required": ["question"]}},
]


def data_dir() -> Path:
    return Path(os.environ.get("HOME", "")) / "Library" / "Application Support" / "de.halvard.parloom"


def store_from_settings() -> common.Store:
    try:
        settings = json.loads((data_dir() / "settings.json").read_text(encoding="utf-8"))
    except (OSError, ValueError) as err:
        raise common.Failure(f"Parloom-Einstellungen nicht lesbar: {err}") from err
    wanted = settings.get("default_gbrain")
    for profile in settings.get("gbrain_profiles") or []:
        if isinstance(profile, dict) and profile.get("id") == wanted and str(profile.get("url", "")).strip():
            url = str(profile["url"])
            return common.Store(url, common.store_root() / common.folder_name_for(url))
    raise common.Failure("Kein Push-Ziel in den Parloom-Einstellungen")


def log_access(method: str, tool: str | None, query: str | None) -> None:
    record = {"ts": common.now_iso(), "method": method, "tool": tool,
              "token_label": os.environ.get(LABEL_ENV, "").strip() or None, "query": query}
    line = json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"
    path = data_dir() / "mcp_activity.jsonl"
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        # One write on an O_APPEND descriptor keeps lines of parallel requests whole.
        fd_ = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd_, line.encode("utf-8"))
        finally:
            os.close(fd_)
    except OSError as err:
        print(f"MCP-Zugriffsprotokoll nicht schreibbar: {err.strerror}", file=sys.stderr, flush=True)


def text_argument(arguments: dict, name: str) -> str:
    value = arguments.get(name)
    if not isinstance(value, str) or not value.strip():
        raise common.Failure(f"Argument {name!r} fehlt")
    return value


def call_tool(store: Callable[[], common.Store], name: str, arguments: dict) -> str:
    if name == "search":
        hits = common.search(store().pages(), text_argument(arguments, "query"))
        rows = [{"slug": page.slug, "title": page.title, "excerpt": text} for page, text in hits[:10]]
        return json.dumps(rows, ensure_ascii=False)
    if name == "get_page":
        return json.dumps(store().get(text_argument(arguments, "slug")).as_json(), ensure_ascii=False)
    if name == "think":
        return json.dumps(brain.think_answer(store(), text_argument(arguments, "question")), ensure_ascii=False)
    raise common.Failure(f"Unbekanntes Werkzeug: {name}")


def error(ident, code: int, message: str) -> dict:
    return {"jsonrpc": "2.0", "id": ident, "error": {"code": code, "message": message}}


def answer(message, store: Callable[[], common.Store]) -> dict | None:
    """The response to one JSON-RPC message; None for a notification."""
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0" or not isinstance(message.get("method"), str):
        return error(None, -32600, "Invalid Request")
    method, ident = message["method"], message.get("id")
    params = message.get("params") if isinstance(message.get("params"), dict) else {}
    tool = params.get("name") if method == "tools/call" and isinstance(params.get("name"), str) else None
    arguments = params.get("arguments") if isinstance(params.get("arguments"), dict) else {}
    query = next((arguments[k] for k in ("query", "question", "slug") if isinstance(arguments.get(k), str)), None)
    log_access(method, tool, query)
    if "id" not in message:
        return None
    if method == "initialize":
        result = {"protocolVersion": PROTOCOL_VERSION, "capabilities": {"tools": {}},
                  "serverInfo": {"name": "parloom", "version": "stand-in"}}
    elif method == "ping":
        result = {}
    elif method == "tools/list":
        result = {"tools": TOOLS}
    elif method == "tools/call":
        try:
            result = {"content": [{"type": "text", "text": call_tool(store, tool or "", arguments)}], "isError": False}
        except common.Stop as stop:
            result = {"content": [{"type": "text", "text": stop.message}], "isError": True}
    else:
        return error(ident, -32601, f"Method not found: {method}")
    return {"jsonrpc": "2.0", "id": ident, "result": result}


class Handler(BaseHTTPRequestHandler):
    server_version = "ParloomStandInMCP/1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        # stderr is the server's error channel: Parloom keeps its last line as the last error.
        pass

    def reply(self, status: int, body: dict | None = None, headers: dict | None = None) -> None:
        data = b"" if body is None else json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def origin_allowed(self) -> bool:
        origin = self.headers.get("Origin")
        if origin is None:
            return True
        host = urlsplit(origin).hostname
        return host is not None and (host in LOCAL_HOSTS or host == self.server.server_address[0])

    def authorised(self) -> bool:
        expected = os.environ.get(TOKEN_ENV, "")
        if not expected:
            return True
        given = self.headers.get("Authorization", "")
        token = given[len("Bearer "):] if given.startswith("Bearer ") else ""
        return hmac.compare_digest(token.encode("utf-8"), expected.encode("utf-8"))

    def do_GET(self):  # noqa: N802 - the base class's name
        self.reply(405, error(None, -32600, "Nur POST"), {"Allow": "POST"})

    def do_POST(self):  # noqa: N802
        if urlsplit(self.path).path != "/mcp":
            self.reply(404, error(None, -32600, "Nicht gefunden"))
            return
        if not self.origin_allowed():
            self.reply(403, error(None, -32600, "Fremder Ursprung"))
            return
        if not self.authorised():
            self.reply(401, error(None, -32600, "Token fehlt oder falsch"), {"WWW-Authenticate": "Bearer"})
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.reply(400, error(None, -32600, "Ungültige Länge"))
            return
        try:
            message = json.loads(self.rfile.read(length).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.reply(400, error(None, -32700, "Parse error"))
            return
        response = answer(message, common.Store.from_env)
        if response is None:
            self.reply(202)
        else:
            self.reply(200, response)


def handle_serve_http(run: common.Invocation) -> None:
    host, port = run.params["host"], run.params["port"]
    try:
        server = ThreadingHTTPServer((host, port), Handler)
    except OSError as err:
        raise common.Failure(f"MCP-HTTP-Server: {host}:{port} nicht verfügbar: {err.strerror or err}") from err
    server.daemon_threads = True
    server.serve_forever()


def handle_serve_stdio(run: common.Invocation) -> None:
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace").strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            response = error(None, -32700, "Parse error")
        else:
            response = answer(message, store_from_settings)
        if response is not None:
            common.write_out(json.dumps(response, ensure_ascii=False, separators=(",", ":")) + "\n")
