"""Capture flags of the stand-in engine: --app-events (capture sessions and
--repush) and --push-shared.

A capture session reports every step as one compact JSON line on stdout:
session_started, then per file preview_ready and one of pushed, failed or
skipped, then session_done.  Without GBRAIN_NO_CONFIRM it reads one decision
line from stdin after each preview; with it, it pushes every file with its own
proposals and never reads stdin.  Pushed notes become Markdown pages in the
knowledge base's folder (see common.Store).

FERRYDOCK_SESSION_SCENARIO picks a misbehaviour for tests:
  slow-extract           sleeps FERRYDOCK_DELAY_MS (default 1000) before each file
  fail-retry             every push fails, with a retry record
  fail-no-retry          every push fails, without one
  crash-before-start     exits with status 1 before session_started
  exit-after-first-push  exits right after the first pushed line
  double-done            writes two session_done lines (aborted true, then false)
  junk                   mixes non-JSON, empty and non-object lines in
  inject-session         writes "session": 9999 into every event
  ignore-stdin           after the first preview it hangs and never reads stdin
  huge-content           pads every note to 8 MiB characters
"""

from __future__ import annotations

import html.parser
import json
import os
import re
import sys
import time
from pathlib import Path

import common

SCENARIO_ENV = "FERRYDOCK_SESSION_SCENARIO"
SCENARIOS = ("slow-extract", "fail-retry", "fail-no-retry", "crash-before-start",
             "exit-after-first-push", "double-done", "junk", "inject-session", "ignore-stdin",
             "huge-content")
HUGE_CHARS = 8 * 1024 * 1024
INJECTED_SESSION = 9999

JUNK_LINES = (
    b"kein JSON, nur Text\n",
    b"\n",
    b"[1, 2, 3]\n",
    b'"nur eine Zeichenkette"\n',
    b'{"event":"progress","note":"kaputt \xef\xbf\xbd\xef\xbf\xbd Ende"}\n',
    b'{"halb": \n',
)


def scenario() -> str:
    name = os.environ.get(SCENARIO_ENV, "").strip()
    if name and name not in SCENARIOS:
        raise common.UsageError(f"unknown {SCENARIO_ENV} {name!r}; known: {', '.join(SCENARIOS)}")
    return name


# --------------------------------------------------------------------------
# Text extraction: plain text, Markdown and HTML are read; anything else gets
# a short placeholder that says so.

TEXT_SUFFIXES = {"": "text", ".txt": "text", ".text": "text", ".md": "markdown",
                 ".markdown": "markdown", ".html": "html", ".htm": "html"}
BLOCK_TAGS = {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "section",
              "article", "header", "footer", "pre", "blockquote", "title"}


class _HtmlText(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts: list[str] = []
        self.skipping = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skipping += 1
        elif tag in BLOCK_TAGS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self.skipping = max(0, self.skipping - 1)
        elif tag in BLOCK_TAGS:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.skipping:
            self.parts.append(data)


def html_to_text(source: str) -> str:
    parser = _HtmlText()
    parser.feed(source)
    parser.close()
    lines = (" ".join(line.split()) for line in "".join(parser.parts).splitlines())
    return "\n".join(line for line in lines if line)


def display_name(path: str) -> str:
    return Path(path).name or path


def note_title(content: str, method: str, path: str) -> str:
    if method == "placeholder":
        return Path(path).stem
    return common.title_from_text(content) or Path(path).stem


def extract(path: str) -> tuple[str, str]:
    """(content, method); OSError when the file cannot be read."""
    suffix = Path(path).suffix.lower()
    method = TEXT_SUFFIXES.get(suffix)
    if method is None:
        Path(path).stat()
        kind = suffix.lstrip(".").upper()
        return (f"(Stand-in-Engine: der Inhalt von {display_name(path)} wurde nicht extrahiert; "
                f"{kind}-Dateien liest sie nicht.)", "placeholder")
    text = Path(path).read_bytes().decode("utf-8", "replace")
    return (html_to_text(text) if method == "html" else text), method


# --------------------------------------------------------------------------
# Proposals: note type, entity and priority, each with the span of content
# where it was found ("low" confidence and an empty span when nothing was).

TYPE_PATTERNS = (
    ("person", re.compile(r"\b(?:Herr|Frau|Dr\.)\s+([A-ZÄÖÜ][\w-]+(?:\s+[A-ZÄÖÜ][\w-]+)?)")),
    ("company", re.compile(r"\b([A-ZÄÖÜ][\w&-]*(?:\s+[A-ZÄÖÜ][\w&-]*)*\s+(?:GmbH|AG|KG|SE|Inc\.|Ltd\.?))")),
    ("email", re.compile(r"^(?:Von|From|An|To):\s", re.MULTILINE)),
    ("event", re.compile(r"\b(?:Termin|Meeting|Besprechung|Einladung)\b")),
    ("deal", re.compile(r"\b(?:Angebot|Vertrag|Deal)\b")),
    ("source", re.compile(r"https?://\S+")),
)
PRIORITY_PATTERN = re.compile(r"\b(?:dringend|wichtig|urgent|asap)\b", re.IGNORECASE)
NO_SPAN = {"start": 0, "end": 0, "confidence": "low"}


def span(start: int, end: int) -> dict:
    return {"start": start, "end": end, "confidence": "high"}


def propose(content: str) -> dict:
    detected, entity = "note", ""
    spans = {"detected_type": NO_SPAN, "entity_name": NO_SPAN, "detected_priority": NO_SPAN}
    for kind, pattern in TYPE_PATTERNS:
        found = pattern.search(content)
        if not found:
            continue
        detected = kind
        spans["detected_type"] = span(found.start(), found.end())
        if kind in ("person", "company"):
            entity = found.group(1)
            spans["entity_name"] = span(found.start(1), found.end(1))
        break
    urgent = PRIORITY_PATTERN.search(content)
    if urgent:
        spans["detected_priority"] = span(urgent.start(), urgent.end())
    return {"detected_type": detected, "entity_name": entity,
            "detected_priority": bool(urgent), "source_spans": spans}


# --------------------------------------------------------------------------
# Knowledge bases: the session's own (GBRAIN_URL), or one that a decision
# names by profile id, looked up in Parloom's settings file.

def parloom_settings() -> dict:
    path = (Path.home() / "Library" / "Application Support" / "de.halvard.parloom"
            / "settings.json")
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def profile_url(profile_id: str) -> str:
    for profile in parloom_settings().get("gbrain_profiles") or []:
        if isinstance(profile, dict) and profile.get("id") == profile_id:
            return str(profile.get("url") or "")
    raise common.Failure(f"Unbekanntes Gbrain-Profil: {profile_id}")


def store_for(profile_id: str) -> common.Store:
    if not profile_id:
        return common.Store.from_env()
    url = profile_url(profile_id)
    if not url.strip():
        raise common.Failure(f"Gbrain-Profil ohne URL: {profile_id}")
    return common.Store(url, common.store_root() / common.folder_name_for(url))


def default_store() -> common.Store:
    """GBRAIN_URL when given; else Parloom's default knowledge base (the share shortcut)."""
    if os.environ.get("GBRAIN_URL", "").strip():
        return common.Store.from_env()
    return store_for(str(parloom_settings().get("default_gbrain") or "gbrain-default"))


# --------------------------------------------------------------------------
# One session.

class Session:
    def __init__(self, confirm: bool, name: str):
        self.confirm = confirm
        self.scenario = name
        self.previews = 0

    def emit(self, event: dict) -> None:
        if self.scenario == "inject-session":
            event = event | {"session": INJECTED_SESSION}
        common.write_json(event)

    def start(self, files: list[str]) -> None:
        if self.scenario == "crash-before-start":
            raise common.Failure("Stand-in-Engine: vor session_started abgestürzt "
                             f"({SCENARIO_ENV}=crash-before-start)")
        self.emit({"event": "session_started", "files": files})
        if self.scenario == "junk":
            for line in JUNK_LINES:
                common.write_out(line)

    def finish(self, aborted: bool = False) -> None:
        if self.scenario == "double-done":
            self.emit({"event": "session_done", "aborted": True})
        self.emit({"event": "session_done", "aborted": aborted})

    def preview(self, path: str, wanted: dict | None = None) -> dict | None:
        """The preview event, or None when the file failed to extract (reported)."""
        if self.scenario == "slow-extract":
            common.scenario_slow("--app-events")
        try:
            content, method = extract(path)
        except OSError as err:
            self.emit({"event": "failed", "file": path, "name": display_name(path),
                       "error": f"Datei nicht lesbar: {err.strerror or err}",
                       "retry": {"attempt": 1, "reason": "unreadable"}})
            return None
        if self.scenario == "huge-content":
            content = (content + "\n" + "x" * HUGE_CHARS)[:HUGE_CHARS]
        title = note_title(content, method, path)
        event = {"event": "preview_ready", "file": path, "name": display_name(path),
                 "chars": len(content), "slug": common.slugify(title) or "notiz", "method": method,
                 "content": content} | propose(content)
        if wanted and wanted.get("content"):
            event["content"] = wanted["content"]
            event["chars"] = len(wanted["content"])
        self.emit(event)
        self.previews += 1
        return event

    def decision(self) -> dict | None:
        """The next decision line; None at the end of input."""
        if self.scenario == "ignore-stdin":
            while True:
                time.sleep(3600)
        line = sys.stdin.buffer.readline()
        if not line:
            return None
        try:
            value = json.loads(line.decode("utf-8", "replace"))
        except ValueError:
            value = None
        return value if isinstance(value, dict) else {"decision": "invalid"}

    def push(self, preview: dict, choice: dict, attempt: int) -> None:
        path = preview["file"]
        content = choice.get("content") or preview["content"]
        push_type = choice.get("push_type") or preview["detected_type"]
        entity = choice.get("entity_name") or preview["entity_name"]
        priority = bool(choice.get("priority", preview["detected_priority"]))
        profile = str(choice.get("gbrain_profile") or "")
        retry = {"attempt": attempt + 1, "content": choice.get("content") or "",
                 "entity_name": entity, "gbrain_profile": profile, "priority": priority,
                 "push_type": push_type}
        base = {"file": path, "name": preview["name"]}
        if self.scenario in ("fail-retry", "fail-no-retry"):
            failed = base | {"event": "failed",
                             "error": f"Stand-in-Engine: Push absichtlich fehlgeschlagen "
                                      f"({SCENARIO_ENV}={self.scenario})"}
            if self.scenario == "fail-retry":
                failed["retry"] = retry
            self.emit(failed)
            return
        extra = {"source_file": os.path.abspath(path), "entity_name": entity,
                 "priority": priority, "context": choice.get("context") or ""}
        try:
            page = store_for(profile).create(note_title(content, preview["method"], path),
                                             content, push_type,
                                             {k: v for k, v in extra.items() if v not in ("", False)})
        except (common.Failure, OSError) as err:
            self.emit(base | {"event": "failed", "error": getattr(err, "message", str(err)),
                              "retry": retry})
            return
        pushed = base | {"event": "pushed", "chars": len(content), "slug": page.slug,
                         "method": preview["method"]}
        if choice.get("content"):
            pushed["content"] = content
        self.emit(pushed)
        if self.scenario == "exit-after-first-push":
            sys.stdout.flush()
            os._exit(0)

    def run_file(self, path: str, wanted: dict | None = None, attempt: int = 1) -> bool:
        """False when the session has to stop (no more decisions)."""
        preview = self.preview(path, wanted)
        if preview is None:
            return True
        if wanted is not None:
            choice = wanted
        elif not self.confirm:
            choice = {"decision": "push"}
        else:
            choice = self.decision()
            if choice is None:
                return False
        decision = choice.get("decision")
        if decision == "skip":
            self.emit({"event": "skipped", "file": path, "name": preview["name"]})
        elif decision == "push":
            self.push(preview, choice, attempt)
        else:
            self.emit({"event": "failed", "file": path, "name": preview["name"],
                       "error": f"Ungültige Entscheidung: {decision!r}"})
        return True


def read_retry_file(path: str) -> dict:
    try:
        value = json.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as err:
        raise common.Failure(f"Retry-Datei nicht lesbar: {path}: {err}") from err
    if not isinstance(value, dict) or not isinstance(value.get("file"), str):
        raise common.Failure(f"Retry-Datei ohne Datei: {path}")
    return value


def handle_app_events(run: common.Invocation) -> None:
    name = scenario()
    confirm = os.environ.get("GBRAIN_NO_CONFIRM", "") != "1"
    if run.params.get("--repush"):
        retry = read_retry_file(run.params["retryfile"])
        session = Session(confirm=False, name=name)
        session.start([retry["file"]])
        wanted = {"decision": "push"} | {k: v for k, v in retry.items()
                                         if k in ("content", "entity_name", "gbrain_profile",
                                                  "priority", "push_type")}
        attempt = retry.get("attempt") if isinstance(retry.get("attempt"), int) else 1
        session.run_file(retry["file"], wanted, attempt)
        session.finish()
        return
    session = Session(confirm=confirm, name=name)
    files = run.params["file"]
    session.start(files)
    for path in files:
        if not session.run_file(path):
            session.finish(aborted=True)
            return
    session.finish()


def handle_push_shared(run: common.Invocation) -> None:
    text = run.stdin or ""
    if not text.strip():
        raise common.Failure("Leerer Text: nichts zu teilen.")
    page = default_store().create(common.title_from_text(text), text, "note", {"source": "shared-text"})
    common.write_out(page.slug + "\n")
