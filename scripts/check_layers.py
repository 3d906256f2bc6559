#!/usr/bin/env python3
"""Keeps the folders of src/ in their layers (LAYERS, below): a file may include its own folder,
the build's generated parloom/ headers and the folders of lower layers, and no folders may include
one another in a circle. The entry points at the top of src/ may include any folder, but every
folder a file lies in or includes must have a layer. Quoted includes only. Prints each offence and
exits 1; standard library only.

    scripts/check_layers.py [source root, src/ by default]
"""
import os
import re
import sys
from collections import deque
from pathlib import Path

# Lowest first. Folders on one line share a layer and may not include one another; a new folder
# of src/ needs its line here before it may hold or be included by anything.
LAYERS = [
    "core",
    "settings",
    "local_ai",
    "capture",
    "knowledge",
    "meetings",
    "schedules",
    "integrations",
    "app",
    "shell",
]
# Written by the build into its own tree, and free of our includes, so below everything.
GENERATED = {"parloom"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".h", ".cpp"}


def levels(layers):
    return {folder: level for level, line in enumerate(layers) for folder in line.split()}


def show(path):
    text = os.path.relpath(path)
    if text == os.pardir or text.startswith(os.pardir + os.sep):
        text = os.path.abspath(path)
    return Path(text).as_posix()


def folder_of(root, path):
    """The folder of root that path lies in; None at the top of root and outside it."""
    parts = Path(os.path.relpath(path, root)).parts
    return parts[0] if len(parts) > 1 and parts[0] != os.pardir else None


def target_of(root, source, name):
    # The compiler tries a quoted include beside the including file before the include path, so
    # "detail/x.h" may still be the file's own folder.
    beside = source.parent / name
    if name.startswith(("./", "../")) or beside.is_file():
        return folder_of(root, os.path.normpath(beside))
    head, slash, _ = name.partition("/")
    return head if slash else folder_of(root, source)


def shortest(graph, start, goal, order):
    previous = {start: None}
    queue = deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node)
                node = previous[node]
            return path[::-1]
        for step in sorted(graph.get(node, ()), key=order):
            if step not in previous:
                previous[step] = node
                queue.append(step)
    return None


def circles(graph, level):
    """A shortest circle through each edge that does not go down; every circle has such an edge."""
    def order(folder):
        return (level.get(folder, len(level)), folder)

    found = []
    for low in sorted(graph, key=order):
        for high in sorted(graph[low], key=order):
            if low in level and high in level and level[high] < level[low]:
                continue
            back = shortest(graph, high, low, order)
            if back is None:
                continue
            ring = [low] + back[:-1]
            first = min(range(len(ring)), key=lambda i: order(ring[i]))
            ring = ring[first:] + ring[:first] + [ring[first]]
            if ring not in found:
                found.append(ring)
    return found


def check(root, layers=LAYERS):
    level = levels(layers)
    root = Path(root)
    files = sorted(path for path in root.rglob("*") if path.suffix in SOURCES and path.is_file())
    problems = []
    for folder in sorted({folder_of(root, path) for path in files} - set(level) - {None}):
        problems.append(f"{show(root / folder)}/: folder {folder} has no layer in LAYERS")

    graph = {}
    for path in files:
        own = folder_of(root, path)
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(1)
            target = target_of(root, path, name)
            if target == own or target in GENERATED:
                continue
            where = f'{show(path)}:{number}: include "{name}"'
            if target is None:
                problems.append(f"{where} goes up from {own} to the top of {show(root)}")
                continue
            if target not in level:
                problems.append(f"{where} names folder {target}, which has no layer in LAYERS")
            if own is None:
                continue
            graph.setdefault(own, set()).add(target)
            if own in level and target in level and level[target] >= level[own]:
                way = "sideways" if level[target] == level[own] else "up"
                problems.append(f"{where} goes {way} from {own} to {target}")

    problems += ["circle between folders: " + " -> ".join(ring) for ring in circles(graph, level)]
    return problems


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    if not root.is_dir():
        print(f"check_layers: no folder {root}", file=sys.stderr)
        return 2
    problems = check(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
