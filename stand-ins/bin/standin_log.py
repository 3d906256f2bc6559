"""Call log of the macOS tool stand-ins: one JSON line {"tool", "argv"} per run, appended to the
file PARLOOM_STANDIN_TOOL_LOG names, so tests see how Parloom ran each tool."""
import json
import os


def log_call(tool, argv):
    path = os.environ.get("PARLOOM_STANDIN_TOOL_LOG")
    if not path:
        return
    line = json.dumps({"tool": tool, "argv": list(argv)}, ensure_ascii=False) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)
