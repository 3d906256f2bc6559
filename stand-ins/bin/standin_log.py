"""Call log of the tool stand-ins: one JSON line {"tool", "argv"} per run, and with `env` also
{"env"}: the variables Parloom sets for its children (PATH, the proxy and embedding variables),
appended to the file PARLOOM_STANDIN_TOOL_LOG names, so tests see how Parloom ran each tool."""
import json
import os

LOGGED_ENV = ("PATH", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
              "no_proxy", "OPENAI_API_KEY", "OPENAI_BASE_URL", "AZURE_OPENAI_API_KEY",
              "AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT", "VOYAGE_API_KEY",
              "ZEROENTROPY_API_KEY", "OLLAMA_BASE_URL")


def log_call(tool, argv, env=False):
    path = os.environ.get("PARLOOM_STANDIN_TOOL_LOG")
    if not path:
        return
    entry = {"tool": tool, "argv": list(argv)}
    if env:
        entry["env"] = {k: os.environ[k] for k in LOGGED_ENV if k in os.environ}
    line = json.dumps(entry, ensure_ascii=False) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)


if __name__ == "__main__":
    # For the shell stand-ins: standin_log.py TOOL ARG...
    import sys

    log_call(sys.argv[1], sys.argv[2:], env=True)
