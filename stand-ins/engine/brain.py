"""Knowledge-base flags of the stand-in engine: questions, dossiers and the page commands.

Pages are the Markdown files of common.Store.  Besides them each
knowledge-base folder holds:
  .versions/<slug>/<id>.json   earlier states of a page, saved before each change
  .facts.json                  facts per page, taken from its "- " lines on first use
Links live in a page's header ("links": [slugs]); [[slug]] in a body counts too.
A failing run that was given stdin answers {"error": text} on stderr, the way
the real engine reports errors of its edit commands.
"""

from __future__ import annotations

import json
import re
from datetime import datetime, timezone

import common

TIMELINE_MARKER = "<!-- timeline -->"
VERSIONS = ".versions"
FACTS_FILE = ".facts.json"
SAMPLES = 5
FACTS_PER_PAGE = 5
WIKILINK = re.compile(r"\[\[([^\]|]+)(?:\|[^\]]*)?\]\]")
TIMELINE_LINE = re.compile(r"^\s*-\s*(\d{4}-\d{2}-\d{2})\s*[:\u2013\u2014-]\s*(.+)$")


class EngineError(common.Failure):
    def __init__(self, message: str):
        super().__init__(json.dumps({"error": message}, ensure_ascii=False))


# --------------------------------------------------------------------------
# Store helpers.

def store() -> common.Store:
    return common.Store.from_env()


def page_path(st: common.Store, slug: str, *, trashed: bool = False):
    return st._path(slug, trashed=trashed)


def save(st: common.Store, page: common.Page) -> None:
    page.updated_at = common.now_iso()
    st._ensure_folders()
    common.atomic_write(page_path(st, page.slug), page.render())


def links_of(page: common.Page) -> list[str]:
    stored = page.extra.get("links", [])
    found = [str(s) for s in stored] if isinstance(stored, list) else []
    found += [common.slugify(target) for target in WIKILINK.findall(page.body)]
    return [s for s in dict.fromkeys(found) if s and s != page.slug]


def version_folder(st: common.Store, slug: str):
    return st.folder / VERSIONS / common.checked_slug(slug)


def versions(st: common.Store, slug: str) -> list[dict]:
    folder = version_folder(st, slug)
    if not folder.is_dir():
        return []
    found = [json.loads(p.read_text(encoding="utf-8")) for p in folder.glob("*.json")]
    return sorted(found, key=lambda v: v["id"], reverse=True)


def snapshot(st: common.Store, page: common.Page) -> None:
    folder = version_folder(st, page.slug)
    folder.mkdir(parents=True, exist_ok=True)
    next_id = max((v["id"] for v in versions(st, page.slug)), default=0) + 1
    record = {"id": next_id, "snapshot_at": common.now_iso(), "compiled_truth": page.body,
              "title": page.title, "type": page.type, "tags": page.tags}
    common.atomic_write(folder / f"{next_id}.json", json.dumps(record, ensure_ascii=False))


def timeline_zone(body: str) -> str:
    at = body.find(TIMELINE_MARKER)
    return body[at:] if at != -1 else ""


def load_facts(st: common.Store) -> dict:
    path = st.folder / FACTS_FILE
    if path.is_file():
        return json.loads(path.read_text(encoding="utf-8"))
    return {"next_id": 1, "derived": [], "facts": []}


def save_facts(st: common.Store, facts: dict) -> None:
    st._ensure_folders()
    common.atomic_write(st.folder / FACTS_FILE, json.dumps(facts, ensure_ascii=False))


def facts_of(st: common.Store, page: common.Page) -> list[dict]:
    facts = load_facts(st)
    if page.slug not in facts["derived"]:
        lines = [line.strip()[2:].strip() for line in page.body.splitlines()
                 if line.strip().startswith("- ") and TIMELINE_MARKER not in line]
        for text in [t for t in lines if t][:FACTS_PER_PAGE]:
            facts["facts"].append({"id": facts["next_id"], "slug": page.slug, "fact": text,
                                   "forgotten": False})
            facts["next_id"] += 1
        facts["derived"].append(page.slug)
        save_facts(st, facts)
    return [{"id": f["id"], "fact": f["fact"]} for f in facts["facts"]
            if f["slug"] == page.slug and not f["forgotten"]]


def trashed_pages(st: common.Store) -> list[common.Page]:
    folder = st.folder / common.TRASH
    if not folder.is_dir():
        return []
    return [st._load(p) for p in folder.glob("*.md") if common.slugify(p.stem) == p.stem]


# --------------------------------------------------------------------------
# stdin payloads.

def payload(run: common.Invocation):
    try:
        return json.loads(run.stdin or "")
    except ValueError:
        raise EngineError("Eingabe ist kein JSON.")


def payload_object(run: common.Invocation, *keys: str) -> dict:
    value = payload(run)
    if not isinstance(value, dict):
        raise EngineError("Eingabe ist kein JSON-Objekt.")
    missing = [k for k in keys if k not in value]
    if missing:
        raise EngineError(f"Eingabe ohne {missing[0]!r}.")
    return value


def text_member(value: dict, key: str) -> str:
    member = value.get(key)
    if not isinstance(member, str):
        raise EngineError(f"{key!r} muss ein Text sein.")
    return member


def edited_page(st: common.Store, slug: str) -> common.Page:
    try:
        return st.get(slug)
    except common.Failure as failure:
        raise EngineError(failure.message)


# --------------------------------------------------------------------------
# Questions.

THINK_SOURCES = 3


def handle_think(run: common.Invocation) -> None:
    common.write_json(think_answer(store(), run.params["question"]))


def think_answer(st: common.Store, question: str) -> dict:
    """{"answer", "citations", "gaps"} from the pages that best match the question."""
    hits = common.search(st.pages(), question)[:THINK_SOURCES]
    if hits:
        lines = ["Aus dem Gbrain (Stand-in):", ""]
        lines += [f"- **{page.title}** ({page.slug}): {text}" for page, text in hits]
        answer = "\n".join(lines)
        gaps = []
    else:
        answer = "Dazu steht noch nichts im Gbrain."
        gaps = [f"Keine Seite zu: {question.strip()}"] if question.strip() else []
    return {"answer": answer, "citations": [page.slug for page, _ in hits], "gaps": gaps}


def handle_context_for(run: common.Invocation) -> None:
    """The notes whose pages mention the words of a window's label ("App — Title")."""
    label = run.params["label"]
    hits = common.search(store().pages(), label)
    notes = [{"slug": page.slug, "title": page.title, "snippet": text} for page, text in hits]
    context = f"{len(notes)} Seite(n) passen zu {label}" if notes else ""
    common.write_json({"context": context, "notes": notes, "errors": []})


def handle_dossier(run: common.Invocation) -> None:
    st = store()
    name = run.params["name"]
    hits = common.search(st.pages(), name)
    documents = [{"slug": p.slug, "title": p.title} for p, _ in hits]
    facts = [{"fact": f["fact"]} for p, _ in hits[:THINK_SOURCES] for f in facts_of(st, p)]
    if hits:
        answer = f"{name} kommt in {len(hits)} Seite(n) vor: " + ", ".join(p.title for p, _ in hits)
    else:
        answer = ""
    common.write_json({"name": name, "answer": answer,
                   "answer_error": "" if hits else f"Nichts über {name} gefunden.",
                   "citations": [p.slug for p, _ in hits[:THINK_SOURCES]],
                   "facts": facts, "documents": documents})


# --------------------------------------------------------------------------
# Reading a page's surroundings.

def handle_restore_page(run: common.Invocation) -> None:
    st = store()
    slug = run.params["slug"]
    source = page_path(st, slug, trashed=True)
    if not source.is_file():
        raise common.Failure(f"Nicht im Papierkorb: {slug}")
    if page_path(st, slug).exists():
        raise common.Failure(f"Seite gibt es schon: {slug}")
    page = st._load(source)
    page.extra.pop("deleted_at", None)
    save(st, page)
    source.unlink()
    common.write_json({"ok": True, "slug": slug})


def handle_trash(run: common.Invocation) -> None:
    rows = [{"slug": p.slug, "title": p.title, "deleted_at": str(p.extra.get("deleted_at", ""))}
            for p in trashed_pages(store())]
    common.write_json(sorted(rows, key=lambda r: r["deleted_at"], reverse=True))


def handle_versions(run: common.Invocation) -> None:
    st = store()
    page = st.get(run.params["slug"])
    common.write_json([{k: v[k] for k in ("id", "snapshot_at", "compiled_truth")}
                   for v in versions(st, page.slug)])


def handle_facts(run: common.Invocation) -> None:
    st = store()
    common.write_json(facts_of(st, st.get(run.params["slug"])))


def handle_relations(run: common.Invocation) -> None:
    st = store()
    page = st.get(run.params["slug"])
    by_slug = {p.slug: p for p in st.pages()}
    row = lambda p: {"slug": p.slug, "title": p.title, "type": p.type}  # noqa: E731
    links = [row(by_slug[s]) for s in links_of(page) if s in by_slug]
    backlinks = [row(p) for p in by_slug.values() if page.slug in links_of(p)]
    if "relations-items" in common.answer_shapes():
        # The other shape the engine may answer in: lists under "items", the other end as to/from.
        links = [{"to": r["slug"], "to_title": r["title"], "type": r["type"]} for r in links]
        backlinks = [{"from": r["slug"], "from_title": r["title"], "type": r["type"]} for r in backlinks]
        common.write_json({"links": {"items": links}, "backlinks": {"items": backlinks}})
        return
    common.write_json({"links": links, "backlinks": backlinks})


def handle_trajectory(run: common.Invocation) -> None:
    page = store().get(run.params["slug"])
    events = []
    for line in timeline_zone(page.body).splitlines():
        found = TIMELINE_LINE.match(line)
        if found:
            events.append({"valid_from": found[1], "metric": "", "value": None, "unit": "",
                           "event_type": "event", "text": found[2].strip()})
    common.write_json(events)


def handle_experts(run: common.Invocation) -> None:
    topic = run.params["topic"]
    terms = common.query_terms(topic)
    rows = []
    for page, _ in common.search([p for p in store().pages() if p.type == "person"], topic):
        text = (page.title + " " + page.body).lower()
        share = sum(1 for t in terms if t in text) / max(1, len(terms))
        rows.append({"slug": page.slug, "title": page.title, "score": round(min(1.0, share), 2)})
    common.write_json(rows)


# --------------------------------------------------------------------------
# Whole-knowledge-base views.

def handle_anomalies(run: common.Invocation) -> None:
    by_tag: dict[str, list[str]] = {}
    for page in store().pages():
        for tag in page.tags:
            by_tag.setdefault(tag, []).append(page.slug)
    if not by_tag:
        common.write_json([])
        return
    mean = sum(len(s) for s in by_tag.values()) / len(by_tag)
    hints = [{"count": len(slugs), "cohort_value": tag, "baseline_mean": round(mean, 2),
              "page_slugs": slugs} for tag, slugs in by_tag.items() if len(slugs) > mean]
    common.write_json(sorted(hints, key=lambda h: -h["count"]))


def handle_on_this_day(run: common.Invocation) -> None:
    today = datetime.now(timezone.utc)
    rows = [{"date": p.created_at[:10], "summary": p.title, "page_slug": p.slug}
            for p in store().pages()
            if p.created_at[5:10] == today.strftime("%m-%d") and p.created_at[:4] < today.strftime("%Y")]
    common.write_json(rows)


def handle_schema_info(run: common.Invocation) -> None:
    pages = store().pages()
    by_type: dict[str, int] = {}
    for page in pages:
        by_type[page.type] = by_type.get(page.type, 0) + 1
    linked = {s for p in pages for s in links_of(p)}
    orphans = [p for p in pages if not links_of(p) and p.slug not in linked]
    warnings = [{"rule": "untitled", "message": f"Seite ohne Titel: {p.slug}"}
                for p in pages if p.title == p.slug]
    common.write_json({"pack": {"pack_name": "stand-in", "version": "1", "page_types_count": len(by_type),
                            "link_types_count": 1},
                   "stats": {"aggregate": {"by_type": [{"type": t, "count": c}
                                                       for t, c in sorted(by_type.items())]}},
                   "orphans": {"orphan_count": len(orphans)},
                   "lint": {"errors": [], "warnings": warnings}})


def handle_brain_stats(run: common.Invocation) -> None:
    st = store()
    count = len(st.pages())
    engine = "pglite" if st.url.strip().startswith("stdio:") else "postgres"
    common.write_json({"online": True, "latency_ms": 1,
                   "identity": {"engine": engine, "version": "stand-in", "update_available": False,
                                "page_count": count},
                   "stats": {"pages": count}})


def base_title(page: common.Page) -> str:
    return re.sub(r"-\d+$", "", common.slugify(page.title))


SEVERITIES = ("high", "medium", "low")


def handle_contradictions(run: common.Invocation) -> None:
    """Pages of the same base title with different bodies; the severity cycles through the
    three the pages know, so every one of them shows up."""
    pages = store().pages()
    found = []
    for i, a in enumerate(pages):
        for b in pages[i + 1:]:
            if base_title(a) and base_title(a) == base_title(b) and a.body.strip() != b.body.strip():
                found.append({"severity": SEVERITIES[len(found) % len(SEVERITIES)],
                              "a": {"slug": a.slug, "title": a.title},
                              "b": {"slug": b.slug, "title": b.title}})
    common.write_json({"contradictions": found})


def handle_aha_questions(run: common.Invocation) -> None:
    """One question per page title, at most COUNT of them."""
    pages = store().pages()[:max(0, run.params["count"])]
    common.write_json({"questions": [{"question": f"Was weiß ich über {p.title}?"} for p in pages]})


def handle_quality_boost(run: common.Invocation) -> None:
    pages = store().pages()[:max(0, run.params["count"])]
    common.write_json({"questions": [{"topic": p.title, "question": f"Was ist das Wichtigste zu {p.title}?"}
                                 for p in pages]})


def handle_backfill_titles(run: common.Invocation) -> None:
    st = store()
    changes = []
    for page in st.pages():
        better = common.title_from_text(page.body)
        if page.title == page.slug and better and better != page.title:
            changes.append((page, better))
    if run.params.get("--dry-run"):
        common.write_json({"candidates": len(changes),
                       "samples": [{"slug": p.slug, "old": p.title, "new": new}
                                   for p, new in changes[:SAMPLES]]})
        return
    for page, new in changes:
        page.title = new
        save(st, page)
    common.write_json({"updated": len(changes)})


# --------------------------------------------------------------------------
# Edits (stdin).

def handle_revert_version(run: common.Invocation) -> None:
    value = payload_object(run, "slug", "version_id")
    st = store()
    page = edited_page(st, text_member(value, "slug"))
    wanted = value["version_id"]
    version = next((v for v in versions(st, page.slug) if v["id"] == wanted), None)
    if version is None:
        raise EngineError(f"Version {wanted} von {page.slug} gibt es nicht.")
    snapshot(st, page)
    page.body, page.title = version["compiled_truth"], version["title"]
    page.type, page.tags = version["type"], version["tags"]
    save(st, page)
    common.write_json({"ok": True, "slug": page.slug, "version_id": wanted})


def handle_update_page(run: common.Invocation) -> None:
    value = payload_object(run, "slug")
    st = store()
    page = edited_page(st, text_member(value, "slug"))
    snapshot(st, page)
    if "content" in value:
        content = text_member(value, "content")
        zone = timeline_zone(page.body)
        # The editor never sees the timeline zone; what it sends replaces only what comes before.
        if zone and TIMELINE_MARKER not in content:
            content = content.rstrip("\n") + "\n\n" + zone
        page.body = content
    if "title" in value:
        page.title = text_member(value, "title") or page.slug
    if "type" in value:
        page.type = text_member(value, "type") or page.type
    if isinstance(value.get("tags"), list):
        page.tags = [str(t) for t in value["tags"]]
    save(st, page)
    common.write_json({"ok": True, "slug": page.slug})


def change_tags(run: common.Invocation, add: bool) -> None:
    value = payload_object(run, "slug", "tag")
    st = store()
    page = edited_page(st, text_member(value, "slug"))
    tag = text_member(value, "tag").strip()
    if not tag:
        raise EngineError("Leerer Tag.")
    if add and tag not in page.tags:
        page.tags.append(tag)
    if not add:
        page.tags = [t for t in page.tags if t != tag]
    save(st, page)
    common.write_json({"ok": True, "slug": page.slug, "tags": page.tags})


def change_link(run: common.Invocation, add: bool) -> None:
    value = payload_object(run, "from", "to")
    st = store()
    source = edited_page(st, text_member(value, "from"))
    target = edited_page(st, text_member(value, "to")).slug
    stored = [s for s in source.extra.get("links", []) if s != target]
    source.extra["links"] = stored + [target] if add else stored
    save(st, source)
    common.write_json({"ok": True, "from": source.slug, "to": target})


def handle_merge_pages(run: common.Invocation) -> None:
    value = payload_object(run, "source", "target")
    st = store()
    source = edited_page(st, text_member(value, "source"))
    target = edited_page(st, text_member(value, "target"))
    if source.slug == target.slug:
        raise EngineError("Eine Seite lässt sich nicht mit sich selbst zusammenführen.")
    snapshot(st, target)
    target.body = target.body.rstrip("\n") + "\n\n" + source.body
    target.tags += [t for t in source.tags if t not in target.tags]
    save(st, target)
    st.delete(source.slug)
    common.write_json({"ok": True, "source": source.slug, "target": target.slug})


def handle_forget_fact(run: common.Invocation) -> None:
    value = payload_object(run, "id")
    st = store()
    facts = load_facts(st)
    fact = next((f for f in facts["facts"] if f["id"] == value["id"] and not f["forgotten"]), None)
    if fact is None:
        raise EngineError(f"Fakt {value['id']} gibt es nicht.")
    fact["forgotten"] = True
    save_facts(st, facts)
    common.write_json({"ok": True, "id": value["id"]})


def handle_quality_save(run: common.Invocation) -> None:
    items = payload(run)
    if not isinstance(items, list):
        raise EngineError("Eingabe ist keine Liste.")
    st = store()
    saved = 0
    for item in items:
        if not isinstance(item, dict) or not str(item.get("answer", "")).strip():
            continue
        question = str(item.get("question", "")).strip() or "Frage"
        page = st.create(question, f"# {question}\n\n{str(item['answer']).strip()}\n", "note")
        page.tags = ["qualitaet"] + ([str(item["topic"])] if item.get("topic") else [])
        save(st, page)
        saved += 1
    common.write_json({"saved": saved})


HANDLERS = {
    "--think": handle_think,
    "--dossier": handle_dossier,
    "--restore-page": handle_restore_page,
    "--trash": handle_trash,
    "--versions": handle_versions,
    "--facts": handle_facts,
    "--relations": handle_relations,
    "--trajectory": handle_trajectory,
    "--experts": handle_experts,
    "--anomalies": handle_anomalies,
    "--on-this-day": handle_on_this_day,
    "--schema-info": handle_schema_info,
    "--brain-stats": handle_brain_stats,
    "--contradictions": handle_contradictions,
    "--quality-boost": handle_quality_boost,
    "--backfill-titles": handle_backfill_titles,
    "--revert-version": handle_revert_version,
    "--update-page": handle_update_page,
    "--add-tag": lambda run: change_tags(run, True),
    "--remove-tag": lambda run: change_tags(run, False),
    "--add-link": lambda run: change_link(run, True),
    "--remove-link": lambda run: change_link(run, False),
    "--merge-pages": handle_merge_pages,
    "--forget-fact": handle_forget_fact,
    "--quality-save": handle_quality_save,
    "--aha-questions": handle_aha_questions,
    "--context-for": handle_context_for,
}
