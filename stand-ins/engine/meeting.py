"""The meeting flags of the stand-in engine: the finished meeting note, an attachment pushed on
its own, and a pasted image described from its header.

Reached from ferry_dock.py's command table; its helpers come from common.py.
"""

from __future__ import annotations

import json
import os
import struct
from pathlib import Path

import capture
import common

MEETING_KEYS = ("attachments", "body", "ended_at", "participants", "started_at", "title", "transcript")
TEXT_KEYS = ("body", "ended_at", "started_at", "title", "transcript")


def read_meeting(stdin: str | None) -> dict:
    """The meeting note input, checked as strictly as the contract states it."""
    text = stdin or ""
    if text.endswith("\n"):
        raise common.Failure("Meeting-Eingabe endet mit einem Zeilenumbruch")
    try:
        note = json.loads(text)
    except ValueError as err:
        raise common.Failure(f"Meeting-Eingabe ist kein JSON: {err}") from err
    if not isinstance(note, dict):
        raise common.Failure("Meeting-Eingabe ist kein JSON-Objekt")
    if sorted(note) != list(MEETING_KEYS):
        raise common.Failure(f"Meeting-Eingabe hat die Schlüssel {sorted(note)}, erwartet {list(MEETING_KEYS)}")
    if list(note) != list(MEETING_KEYS):
        raise common.Failure("Meeting-Eingabe: Schlüssel nicht sortiert")
    for key in TEXT_KEYS:
        if not isinstance(note[key], str):
            raise common.Failure(f"Meeting-Eingabe: {key} ist kein Text")
    if not all(isinstance(p, str) for p in note["participants"]):
        raise common.Failure("Meeting-Eingabe: participants sind nicht alle Texte")
    for attachment in note["attachments"]:
        if not isinstance(attachment, dict) or sorted(attachment) != ["name", "slug"]:
            raise common.Failure(f"Meeting-Eingabe: Anhang {attachment!r} hat nicht genau name und slug")
    return note


def meeting_body(note: dict) -> str:
    lines = [f"# {note['title'] or 'Meeting'}", ""]
    if note["participants"]:
        lines.append("**Teilnehmer:** " + ", ".join(note["participants"]))
    if note["started_at"] or note["ended_at"]:
        lines.append(f"**Zeit:** {note['started_at']} – {note['ended_at']}")
    lines += ["", note["body"].rstrip("\n")]
    if note["transcript"].strip():
        lines += ["", "## Transkript", "", note["transcript"].rstrip("\n")]
    if note["attachments"]:
        lines += ["", "## Anhänge", ""]
        lines += [f"- [[{a['slug']}]] {a['name']}".rstrip() for a in note["attachments"]]
    return "\n".join(lines) + "\n"


def handle_push_meeting(run: common.Invocation) -> None:
    note = read_meeting(run.stdin)
    extra = {"source": "meeting", "participants": note["participants"],
             "started_at": note["started_at"], "ended_at": note["ended_at"],
             "attachments": [a["slug"] for a in note["attachments"]]}
    page = capture.default_store().create(note["title"] or "Meeting", meeting_body(note), "meeting", extra)
    common.write_json({"slug": page.slug})


def handle_push_file(run: common.Invocation) -> None:
    path = run.params["path"]
    try:
        content, method = capture.extract(path)
    except OSError as err:
        raise common.Failure(f"Datei nicht lesbar: {capture.display_name(path)}: {err.strerror}") from err
    title = capture.note_title(content, method, path)
    extra = {"source_type": run.params["source_type"], "source_file": os.path.abspath(path)}
    page = capture.default_store().create(title, content, "source", extra)
    common.write_json({"slug": page.slug, "name": capture.display_name(path), "chars": len(content),
                   "method": method})


def image_header(data: bytes) -> str:
    """The format and, where the header holds it, the size in pixels."""
    if data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) >= 24 and data[12:16] == b"IHDR":
        width, height = struct.unpack(">II", data[16:24])
        return f"PNG-Bild, {width}×{height} Pixel"
    if data[:6] in (b"GIF87a", b"GIF89a") and len(data) >= 10:
        width, height = struct.unpack("<HH", data[6:10])
        return f"GIF-Bild, {width}×{height} Pixel"
    if data.startswith(b"\xff\xd8\xff"):
        return "JPEG-Bild"
    if data.startswith(b"RIFF") and data[8:12] == b"WEBP":
        return "WebP-Bild"
    if data.startswith(b"BM"):
        return "BMP-Bild"
    if data[4:12] in (b"ftypheic", b"ftypheix", b"ftypmif1"):
        return "HEIC-Bild"
    return "unbekanntes Bildformat"


def handle_analyze_image(run: common.Invocation) -> None:
    path = Path(run.params["image"])
    try:
        data = path.read_bytes()
    except OSError as err:
        raise common.Failure(f"Bild nicht lesbar: {path.name}: {err.strerror}") from err
    if not data:
        raise common.Failure(f"Leeres Bild: {path.name}")
    common.write_out(f"Bildbeschreibung (Stand-in-Engine, Meeting-Kontext): {image_header(data)}, "
                 f"{len(data)} Bytes\n")


HANDLERS = {
    "--push-meeting": handle_push_meeting,
    "--push-file": handle_push_file,
    "--analyze-image": handle_analyze_image,
}
