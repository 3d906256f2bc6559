"""What every handler of the stand-in engine shares: the outcomes a run can end in, output,
the knowledge-base store and its search, and the scenarios that tests pick outcomes with.

It imports no handler, so the handlers and the dispatcher (ferry_dock.py) can all import it.
"""

from __future__ import annotations

import dataclasses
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
from typing import Callable, Collection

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
# What a handler is given.

@dataclasses.dataclass
class Invocation:
    flag: str
    params: dict
    stdin: str | None

# FERRYDOCK_SHAPES: a comma-separated list of other answer shapes the real engine may give,
# for tests of the pages' readings ("relations-items", "get-string").
def answer_shapes() -> set[str]:
    return {s.strip() for s in os.environ.get("FERRYDOCK_SHAPES", "").split(",") if s.strip()}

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


def scenario_for(flag: str, known_flags: Collection[str]) -> Callable[[str], int | None] | None:
    name = os.environ.get("FERRYDOCK_SCENARIO", "").strip() or "ok"
    if name not in SCENARIOS:
        raise UsageError(f"unknown FERRYDOCK_SCENARIO {name!r}; known: {', '.join(SCENARIOS)}")
    limited = [f.strip() for f in os.environ.get("FERRYDOCK_SCENARIO_FLAGS", "").split(",") if f.strip()]
    unknown = [f for f in limited if f not in known_flags]
    if unknown:
        raise UsageError(f"FERRYDOCK_SCENARIO_FLAGS names unknown flag {unknown[0]}")
    if limited and flag not in limited:
        return None
    return SCENARIOS[name]
