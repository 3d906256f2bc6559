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
from typing import Callable

import brain
import capture
import data_jobs
import mcp
import meeting
from common import (Failure, Invocation, NotAnswered, Stop, Store, UsageError, answer_shapes,
                    scenario_for, scenario_ignore_stdin, search, title_from_text, write_err,
                    write_json, write_out)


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
# Handlers of the page flags; whole areas have theirs in the modules imported above.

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


def handle_get(run: Invocation) -> None:
    page = Store.from_env().get(run.params["slug"])
    write_json(page.body if "get-string" in answer_shapes() else page.as_json())


def handle_delete_page(run: Invocation) -> None:
    page = Store.from_env().delete(run.params["slug"])
    write_out(f"Gelöscht: {page.slug}\n")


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
    scenario = scenario_for(flag, COMMANDS)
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
