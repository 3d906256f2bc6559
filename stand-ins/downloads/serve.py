#!/usr/bin/env python3
"""A download host on 127.0.0.1 for tests, e2e runs and benchmarks: serves the fixtures (or any
folder) the way the release and model hosts do, with faults chosen per path.

    serve.py [--root DIR] [--port N] [--port-file FILE] [--log FILE] [--rules FILE]
             [--rule PATH=RULE]...

Without --root the fixtures (fixtures.py) are built into a temporary folder first. The port
(0 = any free one) is printed as one line on stdout and, when asked, written to --port-file
(atomically, so a reader never sees half of it). Then it serves until it is killed.

HTTP: HEAD and GET; "Range: bytes=N-" answers 206 (416 past the end); a path holding "/resolve/"
answers 302 to "/cdn-lfs" + the path, as a model hub does, and the redirect carries a
Content-Length of its own.

Rules, keyed by the URL path as the client first asks for it; RULE is a comma list of
  no-length        no Content-Length: HEAD without it, GET chunked
  break-once-at=N  the first GET ends the connection after N % of the file
  wrong-length     HEAD announces 1000 bytes more than GET delivers
  missing          404
  tampered         one byte of the content changed, length kept
  slow=BPS         at most BPS bytes per second
  size=N           a file of N zero bytes that needs no file on disk (benchmarks)
  no-ranges        GET ignores Range and answers the whole file with 200, as some hosts do
--rules names a JSON object {path: faults}, read again on every request, so a test may change the
faults while the server runs. --log appends one JSON line per request:
{"method", "path", "range"} (range null when none was asked for)."""
import argparse
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REDIRECT_PREFIX = "/cdn-lfs"
CHUNK = 256 * 1024


class Source:
    """The bytes of one path: a real file or a run of zeros, optionally tampered."""

    def __init__(self, path=None, size=None, tampered=False):
        self.path, self.tampered = path, tampered
        self.size = size if size is not None else path.stat().st_size

    def chunks(self, start, end):
        if self.path is None:
            zeros = bytes(CHUNK)
            pos = start
            while pos < end:
                n = min(CHUNK, end - pos)
                yield zeros[:n]
                pos += n
            return
        with open(self.path, "rb") as f:
            f.seek(start)
            pos = start
            while pos < end:
                data = f.read(min(CHUNK, end - pos))
                if not data:
                    return
                if self.tampered and pos <= self.size // 2 < pos + len(data):
                    i = self.size // 2 - pos
                    data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
                yield data
                pos += len(data)


class State:
    def __init__(self, root, rules, rules_file, log):
        self.root, self.rules, self.rules_file, self.log = root, rules, rules_file, log
        self.broken = set()  # paths whose one break has happened
        self.lock = threading.Lock()

    def rules_for(self, path):
        rules = dict(self.rules)
        if self.rules_file and self.rules_file.exists():
            try:
                rules.update(json.loads(self.rules_file.read_text()))
            except (OSError, ValueError):
                pass
        faults = rules.get(path, "")
        parsed = {}
        for item in filter(None, (part.strip() for part in faults.split(","))):
            key, _, value = item.partition("=")
            parsed[key] = value
        return parsed

    def record(self, method, path, range_header):
        if not self.log:
            return
        line = json.dumps({"method": method, "path": path, "range": range_header}) + "\n"
        with self.lock, open(self.log, "a") as f:
            f.write(line)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "parloom-downloads/1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        state = self.server.state
        path = self.path.split("?", 1)[0]
        range_header = self.headers.get("Range")
        state.record(self.command, path, range_header)
        key = path[len(REDIRECT_PREFIX):] if path.startswith(REDIRECT_PREFIX + "/") else path
        rules = state.rules_for(key)
        if "/resolve/" in path and not path.startswith(REDIRECT_PREFIX + "/"):
            body = f"Found. Redirecting to {REDIRECT_PREFIX}{path}".encode()
            self.send_response(302)
            self.send_header("Location", REDIRECT_PREFIX + path)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        source = self.source(key, rules)
        if source is None:
            body = b"Not Found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        size = source.size
        no_length = "no-length" in rules
        if head:
            self.send_response(200)
            self.send_header("Accept-Ranges", "bytes")
            if not no_length:
                announced = size + 1000 if "wrong-length" in rules else size
                self.send_header("Content-Length", str(announced))
            self.end_headers()
            return
        start = 0
        if "no-ranges" in rules:
            range_header = None
        if range_header and range_header.startswith("bytes=") and range_header.endswith("-"):
            try:
                start = int(range_header[len("bytes="):-1])
            except ValueError:
                start = 0
        if start >= size and start > 0:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        end = size
        break_at = None
        if "break-once-at" in rules:
            with state.lock:
                if key not in state.broken:
                    state.broken.add(key)
                    break_at = max(start, size * int(rules["break-once-at"] or 50) // 100)
        self.send_response(206 if start else 200)
        self.send_header("Accept-Ranges", "bytes")
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        if no_length:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(end - start))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        rate = int(rules["slow"]) if rules.get("slow") else 0
        began, sent = time.monotonic(), 0
        stop = break_at if break_at is not None else end
        try:
            for data in source.chunks(start, stop):
                if rate:
                    for i in range(0, len(data), max(1, rate // 20)):
                        piece = data[i:i + max(1, rate // 20)]
                        self.send_body(piece, no_length)
                        sent += len(piece)
                        wait = began + sent / rate - time.monotonic()
                        if wait > 0:
                            time.sleep(wait)
                else:
                    self.send_body(data, no_length)
            if break_at is not None:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if no_length:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_body(self, data, chunked):
        if chunked:
            self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        else:
            self.wfile.write(data)

    def source(self, key, rules):
        if "missing" in rules:
            return None
        if "size" in rules:
            return Source(size=int(rules["size"]))
        target = (self.server.state.root / key.lstrip("/")).resolve()
        if self.server.state.root not in target.parents or not target.is_file():
            return None
        return Source(path=target, tampered="tampered" in rules)


def main():
    parser = argparse.ArgumentParser(description="download host for tests")
    parser.add_argument("--root")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--rules")
    parser.add_argument("--rule", action="append", default=[])
    args = parser.parse_args()

    made = None
    if args.root:
        root = Path(args.root).resolve()
    else:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        import fixtures
        made = tempfile.mkdtemp(prefix="parloom-downloads-")
        fixtures.build(made)
        root = Path(made).resolve()
    rules = {}
    for rule in args.rule:
        path, _, faults = rule.partition("=")
        rules[path] = faults
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(root, rules, Path(args.rules) if args.rules else None, args.log)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(port, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        if made:
            shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__":
    main()
