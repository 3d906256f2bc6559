#!/usr/bin/env python3
"""An engine that floods its capture session: FLOOD_LINES progress events, or with FLOOD_ENDLESS_MB
that many megabytes in one line without a line feed, then the file's outcome and the end."""

import json
import os
import sys

files = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
out = sys.stdout.buffer


def line(value):
    out.write(json.dumps(value, separators=(",", ":")).encode() + b"\n")


line({"event": "session_started", "files": files})
endless = int(os.environ.get("FLOOD_ENDLESS_MB", "0"))
if endless:
    block = b"x" * (1 << 20)
    for _ in range(endless):
        out.write(block)
else:
    batch = []
    for i in range(int(os.environ.get("FLOOD_LINES", "1000000"))):
        batch.append(b'{"event":"progress","step":%d,"text":"extracting"}\n' % i)
        if len(batch) == 1000:
            out.write(b"".join(batch))
            batch.clear()
    out.write(b"".join(batch))
for path in files:
    line({"event": "skipped", "file": path, "name": os.path.basename(path)})
line({"event": "session_done", "aborted": False})
out.flush()
