"""Data jobs of the stand-in engine: --export-zip TARGET writes every page of the knowledge base
as <slug>.md into a ZIP, --import-dir DIR imports DIR's Markdown files as pages. Both report
progress as JSON lines ("liste", then "export" per page; "import" per file) and end with a final
report {"event": "done", ...}. The lines are ASCII with escapes, as json.dumps writes them by
default, so a name that is not UTF-8 comes out as lone surrogate escapes ("\\udcff").

FERRYDOCK_DATA_SCENARIO picks a misbehaviour: "slow-items" waits 0.5 s per item,
"crash-midway" exits after the first item without a final report, "junk" mixes lines that are
not JSON into the output, "no-final" ends without a final report, "grandchild" leaves a
sleeping child process holding stdout and then sleeps itself, "linger" closes stdout and stderr
after the first item, writes its pid to the file FERRYDOCK_DATA_PIDFILE names and sleeps.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import common


def scenario() -> str:
    return os.environ.get("FERRYDOCK_DATA_SCENARIO", "")


def report(value: dict) -> None:
    if scenario() == "junk":
        common.write_out("Lade Seiten …\n")
    common.write_out(json.dumps(value, sort_keys=True) + "\n")


def between_items(done: int) -> None:
    """What the scenario does after `done` items."""
    name = scenario()
    if name == "slow-items":
        time.sleep(0.5)
    elif name == "crash-midway" and done >= 1:
        os._exit(3)
    elif name == "grandchild" and done >= 1:
        # The grandchild inherits stdout and outlives nothing but a kill of the whole group.
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        time.sleep(600)
    elif name == "linger" and done >= 1:
        os.close(1)
        os.close(2)
        common.atomic_write(Path(os.environ["FERRYDOCK_DATA_PIDFILE"]), str(os.getpid()))
        time.sleep(60)
        os._exit(0)


def finish(value: dict) -> None:
    if scenario() != "no-final":
        report(value)


def handle_export_zip(run: common.Invocation) -> None:
    target = Path(run.params["target"])
    report({"event": "progress", "phase": "liste", "done": 0})
    pages = common.Store.from_env().pages()
    total = len(pages)
    done = 0
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for page in pages:
            archive.writestr(f"{page.slug}.md", page.render())
            done += 1
            report({"event": "progress", "phase": "export", "done": done, "total": total, "current": page.title})
            between_items(done)
    finish({"event": "done", "aborted": False, "ok": done, "failed": 0, "empty": 0, "target": str(target)})


def handle_import_dir(run: common.Invocation) -> None:
    folder = Path(run.params["dir"])
    store = common.Store.from_env()
    files = sorted(p for p in folder.glob("*.md") if p.is_file()) if folder.is_dir() else []
    ok = failed = empty = 0
    for i, path in enumerate(files, start=1):
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError):
            failed += 1
        else:
            if not text.strip():
                empty += 1
            else:
                # A name that is not UTF-8 gives its page a title with U+FFFD in place of the bad bytes.
                title = path.stem.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
                store.create(title, text, "note")
                ok += 1
        report({"event": "progress", "phase": "import", "done": i, "total": len(files), "current": path.name})
        between_items(i)
    finish({"event": "done", "aborted": False, "ok": ok, "failed": failed, "empty": empty, "target": store.url})


HANDLERS = {"--export-zip": handle_export_zip, "--import-dir": handle_import_dir}
