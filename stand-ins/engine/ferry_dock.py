#!/usr/bin/env python3
"""Stand-in engine for Parloom on machines without the real one.

Parloom starts this script once per piece of work: one main flag, then that
flag's arguments.  Knowledge bases live as folders of Markdown pages, and the
environment lets tests pick an outcome (failure, hang, garbage, floods) for
any flag, so the application's handling of each can be exercised.

Exit status: 0 success, 1 the work failed, 2 bad command line or bad stand-in
configuration, 3 a recognised flag this stand-in does not answer yet.
"""

from __future__ import annotations

import dataclasses
import difflib
import hashlib
import json
import os
import re
import sys
import tempfile
import time
import unicodedata
from datetime import datetime, timezone
from pathlib import Path
from typing import Callable

# Handlers of whole areas live in modules beside this file and reach the helpers below through
# "import ferry_dock", which must find this very module also when it runs as a script.
sys.modules.setdefault("ferry_dock", sys.modules[__name__])
import capture  # noqa: E402

PROG = "ferry_dock"


# --------------------------------------------------------------------------
# Outcomes.  Every way out of a run except success is one of these, so main()
# is the only place that turns them into stderr text and an exit status.

class Stop(Exception):
    code = 1

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message


class UsageError(Stop):
    code = 2

    def __init__(self, message: str):
        super().__init__(f"{PROG}: {message}")


class Failure(Stop):
    code = 1


class NotAnswered(Stop):
    code = 3

    def __init__(self, flag: str):
        super().__init__(f"not implemented in the stand-in: {flag}")


def write_out(data: str | bytes) -> None:
    # Bytes go straight to the buffer: the checks run without PYTHONUTF8, and
    # the output must be UTF-8 whatever the locale says.
    sys.stdout.buffer.write(data.encode("utf-8") if isinstance(data, str) else data)
    sys.stdout.buffer.flush()


def write_err(data: str | bytes) -> None:
    sys.stderr.buffer.write(data.encode("utf-8") if isinstance(data, str) else data)
    sys.stderr.buffer.flush()


def write_json(value) -> None:
    write_out(json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n")


def now_iso() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


# --------------------------------------------------------------------------
# Argument grammar.  Each flag's arguments are written as a tiny pattern:
#   NAME        one value, taken by position
#   NAME...     one or more values, the rest of the line
#   NAME:int    a value that must be a whole number
#   --word      that exact argument
#   [ ... ]     optional; entered when its first literal is next, or, for a
#               value, when any argument is left
#   a | b       alternatives; one starting with a literal wins when that
#               literal is next, otherwise the first without one applies
# Values are taken by position, dashes or not: a question may start with "--".

@dataclasses.dataclass(frozen=True)
class Literal:
    text: str


@dataclasses.dataclass(frozen=True)
class Value:
    name: str
    many: bool = False
    whole_number: bool = False

    @property
    def key(self) -> str:
        return self.name.lower()


@dataclasses.dataclass(frozen=True)
class OptionalGroup:
    items: tuple


def compile_grammar(text: str) -> tuple[tuple, ...]:
    tokens = re.findall(r"\[|\]|\||[^\s\[\]|]+", text)
    alternatives, stack = [], [[]]
    for token in tokens:
        if token == "[":
            stack.append([])
        elif token == "]":
            group = OptionalGroup(tuple(stack.pop()))
            stack[-1].append(group)
        elif token == "|":
            alternatives.append(tuple(stack[0]))
            stack = [[]]
        elif token.startswith("--"):
            stack[-1].append(Literal(token))
        else:
            name, _, kind = token.partition(":")
            many = name.endswith("...")
            stack[-1].append(Value(name.removesuffix("..."), many, kind == "int"))
    if len(stack) != 1:
        raise ValueError(f"unbalanced brackets in {text!r}")
    alternatives.append(tuple(stack[0]))
    return tuple(alternatives)


def _starts_here(item, args: list[str], i: int) -> bool:
    first = item.items[0] if isinstance(item, OptionalGroup) else item
    if isinstance(first, Literal):
        return i < len(args) and args[i] == first.text
    return i < len(args)


def _convert(flag: str, value: Value, text: str):
    if not value.whole_number:
        return text
    if not re.fullmatch(r"-?[0-9]+", text):
        raise UsageError(f"{flag}: {value.name} must be a whole number, got {text!r}")
    return int(text)


def _match(flag: str, usage: str, items: tuple, args: list[str], i: int, params: dict) -> int:
    for item in items:
        if isinstance(item, OptionalGroup):
            if _starts_here(item, args, i):
                i = _match(flag, usage, item.items, args, i, params)
            continue
        if not _starts_here(item, args, i):
            what = item.text if isinstance(item, Literal) else item.name
            raise UsageError(f"{flag}: missing {what} (usage: {usage})")
        if isinstance(item, Literal):
            params[item.text] = True
            i += 1
        elif item.many:
            params[item.key] = [_convert(flag, item, a) for a in args[i:]]
            i = len(args)
        else:
            params[item.key] = _convert(flag, item, args[i])
            i += 1
    return i


@dataclasses.dataclass(frozen=True)
class Command:
    usage: str = ""
    handler: Callable[["Invocation"], None] | None = None
    reads_stdin: bool = False
    alternatives: tuple = dataclasses.field(init=False, compare=False)

    def __post_init__(self):
        object.__setattr__(self, "alternatives", compile_grammar(self.usage))

    def shown(self, flag: str) -> str:
        return f"{flag} {self.usage.replace(':int', '')}".strip()

    def parse(self, flag: str, args: list[str]) -> dict:
        chosen = next((alt for alt in self.alternatives
                       if alt and isinstance(alt[0], Literal) and _starts_here(alt[0], args, 0)),
                      None)
        if chosen is None:
            chosen = next((alt for alt in self.alternatives
                           if not alt or not isinstance(alt[0], Literal)),
                          self.alternatives[0])
        params: dict = {}
        used = _match(flag, self.shown(flag), chosen, args, 0, params)
        if used < len(args):
            extra = args[used]
            if extra in COMMANDS:
                raise UsageError(f"only one main flag per run, got {flag} and {extra}")
            raise UsageError(f"unexpected argument {extra!r} for {flag} (usage: {self.shown(flag)})")
        return params


def parse_command_line(argv: list[str]) -> tuple[str, dict]:
    if not argv or not argv[0].startswith("-"):
        found = f" before {argv[0]!r}" if argv else ""
        raise UsageError(f"missing main flag{found}; expected one of " + ", ".join(COMMANDS))
    flag = argv[0]
    if flag not in COMMANDS:
        close = difflib.get_close_matches(flag, COMMANDS, n=1)
        hint = f" (did you mean {close[0]}?)" if close else ""
        raise UsageError(f"unknown flag {flag}{hint}")
    return flag, COMMANDS[flag].parse(flag, argv[1:])


# --------------------------------------------------------------------------
# Knowledge-base store: one folder per GBRAIN_URL, one <slug>.md per page,
# deleted pages kept under .trash/ so they can be restored.

STORE_DIR_ENV = "FERRYDOCK_STORE_DIR"
TRASH = ".trash"
SLUG_MAX = 60
TITLE_MAX = 80


def slugify(text: str) -> str:
    """Lower-case ASCII letters, digits and single dashes; "" when nothing is left.

    Applying it twice changes nothing, which is what lets a slug given on the
    command line be checked by comparing it with its own slugified form.
    """
    text = unicodedata.normalize("NFKD", text.replace("ß", "ss"))
    text = "".join(c for c in text if not unicodedata.combining(c)).lower()
    return re.sub(r"[^a-z0-9]+", "-", text).strip("-")[:SLUG_MAX].rstrip("-")


def checked_slug(slug: str) -> str:
    # Only canonical slugs reach the file system, so "../x", "/etc/passwd" or
    # "a/b" can never name anything outside the knowledge-base folder.
    if not slug or slugify(slug) != slug:
        raise Failure(f"Ungültiger Slug: {slug!r}")
    return slug


def title_from_text(text: str) -> str:
    for line in text.splitlines():
        line = line.strip().lstrip("#").strip()
        if line:
            return line[:TITLE_MAX]
    return ""


def atomic_write(path: Path, text: str, *, exclusive: bool = False) -> None:
    """Write via a temp file in the same folder so readers never see half a page.

    exclusive: link instead of rename, failing with FileExistsError when the
    name is taken, so parallel pushes of the same title get distinct slugs.
    """
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        if exclusive:
            os.link(tmp, path)
        else:
            os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


@dataclasses.dataclass
class Page:
    slug: str
    title: str
    body: str
    type: str = "note"
    tags: list = dataclasses.field(default_factory=list)
    created_at: str = ""
    updated_at: str = ""
    extra: dict = dataclasses.field(default_factory=dict)

    HEADER_KEYS = ("title", "type", "tags", "created_at", "updated_at")

    def render(self) -> str:
        # Header values are JSON (valid YAML as well), so no value can contain
        # a line break that would end the header early.
        meta = {key: getattr(self, key) for key in self.HEADER_KEYS} | self.extra
        lines = [f"{key}: {json.dumps(value, ensure_ascii=False)}" for key, value in meta.items()]
        return "---\n" + "".join(line + "\n" for line in lines) + "---\n" + self.body

    @classmethod
    def parse(cls, slug: str, text: str, fallback_time: str) -> "Page":
        meta, body = {}, text
        end = text.find("\n---\n", 3) if text.startswith("---\n") else -1
        if end != -1:
            body = text[end + len("\n---\n"):]
            for line in text[4:end].splitlines():
                key, sep, raw = line.partition(":")
                if not sep:
                    continue
                try:
                    meta[key.strip()] = json.loads(raw)
                except ValueError:
                    meta[key.strip()] = raw.strip()
        tags = meta.pop("tags", [])
        page = cls(slug=slug,
                   title=str(meta.pop("title", "") or slug),
                   body=body,
                   type=str(meta.pop("type", "note")),
                   tags=[str(t) for t in tags] if isinstance(tags, list) else [str(tags)],
                   created_at=str(meta.pop("created_at", "") or fallback_time),
                   updated_at=str(meta.pop("updated_at", "") or fallback_time))
        page.extra = meta
        return page

    def summary(self) -> dict:
        return {"slug": self.slug, "title": self.title, "type": self.type,
                "tags": self.tags, "updated_at": self.updated_at}

    def as_json(self) -> dict:
        record = {"slug": self.slug, "title": self.title, "type": self.type, "tags": self.tags,
                  "created_at": self.created_at, "updated_at": self.updated_at,
                  "content": self.body}
        if self.extra:
            record["frontmatter"] = self.extra
        return record


def store_root() -> Path:
    configured = os.environ.get(STORE_DIR_ENV)
    if configured:
        return Path(configured)
    return Path.home() / ".local" / "share" / "parloom-standin-brains"


def folder_name_for(url: str) -> str:
    digest = hashlib.sha256(url.encode("utf-8")).hexdigest()[:10]
    readable = re.sub(r"[^a-z0-9]+", "-", url.lower().replace("://", "-")).strip("-")[:32]
    return f"{readable.rstrip('-')}-{digest}" if readable else digest


class Store:
    def __init__(self, url: str, folder: Path):
        self.url = url
        self.folder = folder

    @classmethod
    def from_env(cls) -> "Store":
        url = os.environ.get("GBRAIN_URL", "")
        if not url.strip():
            raise Failure("Kein Gbrain konfiguriert: GBRAIN_URL fehlt.")
        return cls(url, store_root() / folder_name_for(url))

    def _path(self, slug: str, *, trashed: bool = False) -> Path:
        base = self.folder / TRASH if trashed else self.folder
        return base / f"{checked_slug(slug)}.md"

    def _ensure_folders(self) -> None:
        (self.folder / TRASH).mkdir(parents=True, exist_ok=True)
        marker = self.folder / ".brain.json"
        if not marker.exists():
            atomic_write(marker, json.dumps({"url": self.url}, ensure_ascii=False) + "\n")

    def _load(self, path: Path) -> Page:
        mtime = datetime.fromtimestamp(path.stat().st_mtime, timezone.utc)
        return Page.parse(path.stem, path.read_text(encoding="utf-8", errors="replace"),
                          mtime.strftime("%Y-%m-%dT%H:%M:%SZ"))

    def pages(self) -> list[Page]:
        """Newest first; files whose names are not canonical slugs are ignored."""
        if not self.folder.is_dir():
            return []
        found = [self._load(p) for p in self.folder.glob("*.md") if slugify(p.stem) == p.stem]
        return sorted(found, key=lambda page: (page.updated_at, page.slug), reverse=True)

    def get(self, slug: str) -> Page:
        path = self._path(slug)
        if not path.is_file():
            raise Failure(f"Seite nicht gefunden: {slug}")
        return self._load(path)

    def create(self, title: str, body: str, page_type: str, extra: dict | None = None) -> Page:
        self._ensure_folders()
        base = slugify(title) or "notiz"
        stamp = now_iso()
        for n in range(1, 10_000):
            slug = base if n == 1 else f"{base[:SLUG_MAX - 6]}-{n}"
            # A slug still in the trash stays reserved so a restore cannot clash.
            if self._path(slug, trashed=True).exists():
                continue
            page = Page(slug, title or slug, body, page_type, [], stamp, stamp, dict(extra or {}))
            try:
                atomic_write(self._path(slug), page.render(), exclusive=True)
            except FileExistsError:
                continue
            return page
        raise Failure(f"Kein freier Slug für {title!r}")

    def delete(self, slug: str) -> Page:
        page = self.get(slug)
        self._ensure_folders()
        page.extra["deleted_at"] = now_iso()
        atomic_write(self._path(slug, trashed=True), page.render())
        self._path(slug).unlink(missing_ok=True)
        return page


# --------------------------------------------------------------------------
# Search, shared by --list-pages with a query and by --think.

SNIPPET_BEFORE, SNIPPET_AFTER = 60, 140


def query_terms(query: str) -> list[str]:
    words = re.findall(r"\w{3,}", query.lower())
    if not words and query.strip():
        words = [query.strip().lower()]
    return list(dict.fromkeys(words))


def snippet(text: str, terms: list[str]) -> str:
    found = re.search("|".join(map(re.escape, terms)), text, re.IGNORECASE) if terms else None
    start = max(0, found.start() - SNIPPET_BEFORE) if found else 0
    piece = " ".join(text[start:start + SNIPPET_BEFORE + SNIPPET_AFTER].split())
    return ("…" if start else "") + piece


def search(pages: list[Page], query: str) -> list[tuple[Page, str]]:
    """Pages that mention the query's words, best first; title hits count double."""
    terms = query_terms(query)
    scored = []
    for page in pages:
        haystacks = ((page.title, 2), (page.body, 1), (" ".join(page.tags), 1))
        score = sum(weight for term in terms for text, weight in haystacks
                    if re.search(re.escape(term), text, re.IGNORECASE))
        if score:
            scored.append((score, page))
    # pages() is newest first and sort() is stable, so ties stay newest first.
    scored.sort(key=lambda hit: -hit[0])
    return [(page, snippet(page.body, terms)) for _, page in scored]


# --------------------------------------------------------------------------
# Handlers.

@dataclasses.dataclass
class Invocation:
    flag: str
    params: dict
    stdin: str | None


def handle_check(run: Invocation) -> None:
    store = Store.from_env()
    write_out(f"Gbrain erreichbar: {store.url} ({len(store.pages())} Seiten, Stand-in-Engine)\n")


def handle_check_ai(run: Invocation) -> None:
    # Reports what reached the engine, so tests see which profile the application handed over.
    provider = os.environ.get("GBRAIN_AI_PROVIDER", "")
    if provider == "azure":
        model = os.environ.get("GBRAIN_AZURE_MODEL", "")
        key = os.environ.get("GBRAIN_AZURE_API_KEY", "")
    else:
        model = os.environ.get("GBRAIN_CLAUDE_MODEL", "")
        key = os.environ.get("ANTHROPIC_API_KEY", "")
    if not provider:
        raise Failure("Kein KI-Profil übergeben (GBRAIN_AI_PROVIDER fehlt).")
    shown_key = masked("API_KEY", key) if key else "keiner"
    write_out(f"KI erreichbar: {provider} {model or '-'} (Schlüssel: {shown_key}, Stand-in-Engine)\n")


def handle_push_text(run: Invocation) -> None:
    text = run.stdin or ""
    if not text.strip():
        raise Failure("Leere Notiz: nichts zu speichern.")
    page = Store.from_env().create(title_from_text(text), text, run.params.get("type", "note"))
    write_out(page.slug + "\n")


def handle_list_pages(run: Invocation) -> None:
    store = Store.from_env()
    query = run.params.get("query", "")
    if query.strip():
        rows = [page.summary() | {"chunk_text": text} for page, text in search(store.pages(), query)]
    else:
        rows = [page.summary() for page in store.pages()]
    write_json(rows)


# FERRYDOCK_SHAPES: a comma-separated list of other answer shapes the real engine may give,
# for tests of the pages' readings ("relations-items", "get-string").
def answer_shapes() -> set[str]:
    return {s.strip() for s in os.environ.get("FERRYDOCK_SHAPES", "").split(",") if s.strip()}


def handle_get(run: Invocation) -> None:
    page = Store.from_env().get(run.params["slug"])
    write_json(page.body if "get-string" in answer_shapes() else page.as_json())


def handle_delete_page(run: Invocation) -> None:
    page = Store.from_env().delete(run.params["slug"])
    write_out(f"Gelöscht: {page.slug}\n")


# The knowledge-base flags have their handlers in brain.py next to this file;
# it reaches this module's helpers as "ferry_dock" even when this runs as a script.
sys.modules.setdefault("ferry_dock", sys.modules[__name__])
import brain  # noqa: E402
import data_jobs  # noqa: E402
import mcp  # noqa: E402
import meeting  # noqa: E402


# One row per main flag.  A row without a handler is parsed fully and then
# answered with exit status 3.
COMMANDS: dict[str, Command] = {
    "--check": Command("", handle_check),
    "--check-ai": Command("", handle_check_ai),
    "--push-text": Command("[--type TYPE]", handle_push_text, reads_stdin=True),
    "--app-events": Command("--repush RETRYFILE | FILE...", capture.handle_app_events),
    "--push-shared": Command("", capture.handle_push_shared, reads_stdin=True),
    "--export-zip": Command("TARGET", data_jobs.HANDLERS["--export-zip"]),
    "--import-dir": Command("DIR", data_jobs.HANDLERS["--import-dir"]),
    "--think": Command("QUESTION", brain.handle_think),
    "--dossier": Command("NAME", brain.handle_dossier),
    "--list-pages": Command("[QUERY]", handle_list_pages),
    "--get": Command("SLUG", handle_get),
    "--delete-page": Command("SLUG", handle_delete_page),
    "--restore-page": Command("SLUG", brain.HANDLERS["--restore-page"]),
    "--versions": Command("SLUG", brain.HANDLERS["--versions"]),
    "--facts": Command("SLUG", brain.HANDLERS["--facts"]),
    "--relations": Command("SLUG", brain.HANDLERS["--relations"]),
    "--trajectory": Command("SLUG", brain.HANDLERS["--trajectory"]),
    "--experts": Command("TOPIC", brain.HANDLERS["--experts"]),
    "--trash": Command("", brain.HANDLERS["--trash"]),
    "--anomalies": Command("", brain.HANDLERS["--anomalies"]),
    "--on-this-day": Command("", brain.HANDLERS["--on-this-day"]),
    "--schema-info": Command("", brain.HANDLERS["--schema-info"]),
    "--brain-stats": Command("", brain.HANDLERS["--brain-stats"]),
    "--contradictions": Command("", brain.HANDLERS["--contradictions"]),
    "--quality-boost": Command("COUNT:int", brain.HANDLERS["--quality-boost"]),
    "--backfill-titles": Command("[--dry-run]", brain.HANDLERS["--backfill-titles"]),
    "--revert-version": Command("", brain.HANDLERS["--revert-version"], reads_stdin=True),
    "--update-page": Command("", brain.HANDLERS["--update-page"], reads_stdin=True),
    "--add-tag": Command("", brain.HANDLERS["--add-tag"], reads_stdin=True),
    "--remove-tag": Command("", brain.HANDLERS["--remove-tag"], reads_stdin=True),
    "--add-link": Command("", brain.HANDLERS["--add-link"], reads_stdin=True),
    "--remove-link": Command("", brain.HANDLERS["--remove-link"], reads_stdin=True),
    "--merge-pages": Command("", brain.HANDLERS["--merge-pages"], reads_stdin=True),
    "--forget-fact": Command("", brain.HANDLERS["--forget-fact"], reads_stdin=True),
    "--quality-save": Command("", brain.HANDLERS["--quality-save"], reads_stdin=True),
    "--aha-questions": Command("COUNT:int", brain.HANDLERS["--aha-questions"]),
    "--context-for": Command("LABEL", brain.HANDLERS["--context-for"]),
    "--push-meeting": Command("", meeting.HANDLERS["--push-meeting"], reads_stdin=True),
    "--push-file": Command("PATH --source-type SOURCE_TYPE", meeting.HANDLERS["--push-file"]),
    "--analyze-image": Command("IMAGE --meeting-context", meeting.HANDLERS["--analyze-image"]),
    "--mcp-serve": Command("", mcp.handle_serve_stdio),
    "--mcp-serve-http": Command("--host HOST --port PORT:int", mcp.handle_serve_http),
}


# --------------------------------------------------------------------------
# Scenarios: FERRYDOCK_SCENARIO picks the outcome of a run, optionally only
# for the main flags listed in FERRYDOCK_SCENARIO_FLAGS.  A scenario returns
# an exit status to end the run, or None to go on with the normal answer.

FLOOD_BYTES_PER_STREAM = 4 * 1024 * 1024
FLOOD_CHUNK = b"flood " + b"x" * 8185 + b"\n"  # 8 KiB lines


def scenario_fail(flag: str) -> int:
    write_err(f"Stand-in-Engine: absichtlicher Fehler bei {flag} (FERRYDOCK_SCENARIO=fail)\n")
    return 1


def scenario_fail_json(flag: str) -> int:
    write_err(json.dumps({"error": f"Stand-in-Engine: Fehler als JSON bei {flag}"}, ensure_ascii=False) + "\n")
    return 1


def scenario_fail_silent(flag: str) -> int:
    # Nothing on stderr: callers fall back to what stdout said.
    write_out(f"Stand-in-Engine: Fehler nur auf stdout bei {flag}\n")
    return 1


def scenario_hang(flag: str) -> int:
    while True:
        time.sleep(3600)


def scenario_malformed(flag: str) -> int:
    # Cut-off JSON with bytes that are not UTF-8: fails every reading rule.
    write_out(b'{"answer": "kaputt \xff\xfe\xc3(')
    write_err(b"\xff\xfe halb\n")
    return 0


def scenario_slow(flag: str) -> None:
    raw = os.environ.get("FERRYDOCK_DELAY_MS", "1000")
    if not re.fullmatch(r"[0-9]+", raw.strip()):
        raise UsageError(f"FERRYDOCK_DELAY_MS must be a whole number of milliseconds, got {raw!r}")
    time.sleep(int(raw) / 1000)


def scenario_ignore_stdin(flag: str) -> int:
    # Ends well without having read a byte of its input: the application's write then fails.
    write_out(f"Stand-in-Engine: Eingabe von {flag} nicht gelesen\n")
    return 0


def scenario_flood(flag: str) -> None:
    # Alternate the streams so a parent that reads only one of them blocks.
    for _ in range(FLOOD_BYTES_PER_STREAM // len(FLOOD_CHUNK) + 1):
        write_out(FLOOD_CHUNK)
        write_err(FLOOD_CHUNK)


def scenario_wrong_types(flag: str) -> int:
    # Success with every member of the wrong type: readers fall back to "" and 0.
    write_json({"slug": 5, "name": None, "chars": -3, "method": ["x"]})
    return 0


def scenario_not_json(flag: str) -> int:
    write_out(f"Stand-in-Engine: keine JSON-Antwort bei {flag}\n")
    return 0


SCENARIOS: dict[str, Callable[[str], int | None] | None] = {
    "ok": None,
    "fail": scenario_fail,
    "fail-json": scenario_fail_json,
    "fail-silent": scenario_fail_silent,
    "hang": scenario_hang,
    "malformed": scenario_malformed,
    "slow": scenario_slow,
    "flood": scenario_flood,
    "ignore-stdin": scenario_ignore_stdin,
    "wrong-types": scenario_wrong_types,
    "not-json": scenario_not_json,
}


def scenario_for(flag: str) -> Callable[[str], int | None] | None:
    name = os.environ.get("FERRYDOCK_SCENARIO", "").strip() or "ok"
    if name not in SCENARIOS:
        raise UsageError(f"unknown FERRYDOCK_SCENARIO {name!r}; known: {', '.join(SCENARIOS)}")
    limited = [f.strip() for f in os.environ.get("FERRYDOCK_SCENARIO_FLAGS", "").split(",") if f.strip()]
    unknown = [f for f in limited if f not in COMMANDS]
    if unknown:
        raise UsageError(f"FERRYDOCK_SCENARIO_FLAGS names unknown flag {unknown[0]}")
    if limited and flag not in limited:
        return None
    return SCENARIOS[name]


# --------------------------------------------------------------------------
# Call log: one compact JSON line per run, for tests that check how the
# application started the engine.  Secrets are replaced by a short hash so a
# test can still tell which value arrived without the log holding it.

LOGGED_ENV_PREFIXES = ("GBRAIN_", "PARLOOM_")
LOGGED_ENV_NAMES = ("PATH", "PYTHONUTF8", "PYTHONHOME", "PYTHONPATH")
SECRET_NAME = re.compile(r"TOKEN|KEY|SECRET|PASSWORD")


def masked(name: str, value: str) -> str:
    if not value or not SECRET_NAME.search(name) or name.endswith("_LABEL"):
        return value
    return "masked:sha256:" + hashlib.sha256(value.encode("utf-8", "surrogateescape")).hexdigest()[:12]


def log_call(argv: list[str], stdin: str | None) -> None:
    path = os.environ.get("FERRYDOCK_CALL_LOG")
    if not path:
        return
    env = {name: masked(name, value) for name, value in os.environ.items()
           if name.startswith(LOGGED_ENV_PREFIXES) or name in LOGGED_ENV_NAMES}
    record = {"argv": argv, "cwd": os.getcwd(), "env": env, "pid": os.getpid()}
    if stdin is not None:
        record["stdin"] = stdin
    line = json.dumps(record, ensure_ascii=False, sort_keys=True, separators=(",", ":")) + "\n"
    try:
        # One write on an O_APPEND descriptor keeps lines of parallel runs whole.
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode("utf-8", "surrogateescape"))
        finally:
            os.close(fd)
    except OSError as err:
        raise UsageError(f"cannot append to FERRYDOCK_CALL_LOG {path!r}: {err.strerror}") from err


# --------------------------------------------------------------------------

def run(argv: list[str]) -> int:
    try:
        flag, params = parse_command_line(argv)
    except UsageError:
        log_call(argv, None)
        raise
    command = COMMANDS[flag]
    # The application writes all of stdin before it reads any output, so
    # stdin has to be drained before anything sizeable is written.
    scenario = scenario_for(flag)
    reads = command.reads_stdin and scenario is not scenario_ignore_stdin
    stdin = sys.stdin.buffer.read().decode("utf-8", "replace") if reads else None
    log_call(argv, stdin)
    if scenario is not None:
        status = scenario(flag)
        if status is not None:
            return status
    if command.handler is None:
        raise NotAnswered(flag)
    command.handler(Invocation(flag, params, stdin))
    return 0


def main(argv: list[str] | None = None) -> int:
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except Stop as stop:
        write_err(stop.message.rstrip("\n") + "\n")
        return stop.code


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The application closed our output (e.g. it killed the run); nothing to tell.
        os._exit(1)
