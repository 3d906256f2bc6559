"""scripts/check_layers.py over small source trees."""

import contextlib
import runpy
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

# (what the tree shows, {path: text}, the lines the script prints); it exits 1 exactly when it prints.
CASES = [
    ("includes down the layers, of the own folder and from the entry points", {
        "src/core/files.h": "#include <string>\n",
        "src/settings/paths.h": '#include "core/files.h"\n',
        "src/capture/history.h": '#include "settings/paths.h"\n#include "local_ai/llama.h"\n'
                                 '#include "capture/inbox.h"\n#include "inbox.h"\n',
        "src/capture/inbox.h": "",
        "src/shell/window.cpp": '#include "app/state.h"\n#include "integrations/skill.h"\n'
                                '#include "core/files.h"\n',
        "src/main.cpp": '#include "shell/window.h"\n#include "app/state.h"\n',
    }, []),
    ("the generated header, angle brackets and commented-out includes", {
        "src/core/version.cpp": '#include "parloom/build_info.h"\n#include <app/state.h>\n'
                                '// #include "app/state.h"\n',
    }, []),
    ("an include up a layer", {
        "src/settings/paths.cpp": '#include "core/files.h"\n  #  include "capture/history.h"\n',
    }, ['src/settings/paths.cpp:2: include "capture/history.h" goes up from settings to capture']),
    ("the lowest layer includes none of the others", {
        "src/core/files.cpp": '#include "settings/paths.h"\n',
    }, ['src/core/files.cpp:1: include "settings/paths.h" goes up from core to settings']),
    ("two subsystems including each other", {
        "src/capture/history.h": '#include "meetings/meeting.h"\n',
        "src/meetings/meeting.cpp": '#include "capture/history.h"\n',
    }, ['src/capture/history.h:1: include "meetings/meeting.h" goes up from capture to meetings',
        "circle between folders: capture -> meetings -> capture"]),
    ("a circle closed by includes that go down", {
        "src/capture/pipeline.h": '#include "meetings/transcribe.h"\n',
        "src/meetings/transcribe.cpp": '#include "knowledge/brain.h"\n',
        "src/knowledge/brain.cpp": '#include "capture/history.h"\n',
    }, ['src/capture/pipeline.h:1: include "meetings/transcribe.h" goes up from capture to meetings',
        "circle between folders: capture -> meetings -> knowledge -> capture"]),
    ("includes of a folder without a layer, from the entry points too", {
        "src/capture/history.cpp": '#include "core/files.h"\n#include "cloud/sync.h"\n',
        "src/main.cpp": '#include "cloud/sync.h"\n',
    }, ['src/capture/history.cpp:2: include "cloud/sync.h" names folder cloud, which has no layer in LAYERS',
        'src/main.cpp:1: include "cloud/sync.h" names folder cloud, which has no layer in LAYERS']),
    ("a folder without a layer, in a circle", {
        "src/cloud/sync.cpp": '#include "capture/history.h"\n',
        "src/capture/history.cpp": '#include "cloud/sync.h"\n',
    }, ["src/cloud/: folder cloud has no layer in LAYERS",
        'src/capture/history.cpp:1: include "cloud/sync.h" names folder cloud, which has no layer in LAYERS',
        "circle between folders: capture -> cloud -> capture"]),
    ("includes beside the including file", {
        "src/capture/detail/rows.h": '#include "capture/history.h"\n',
        "src/capture/history.cpp": '#include "detail/rows.h"\n#include "../core/files.h"\n'
                                   '#include "../app/state.h"\n',
        "src/core/files.h": "",
        "src/app/state.h": "",
    }, ['src/capture/history.cpp:3: include "../app/state.h" goes up from capture to app']),
]


def write_tree(base, files):
    for name, text in files.items():
        path = base / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayersTests(unittest.TestCase):
    def test_source_trees(self):
        for what, files, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as base:
                write_tree(Path(base), files)
                result = subprocess.run([sys.executable, str(SCRIPT), "src"], cwd=base,
                                        capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout.splitlines()),
                                 (1 if expected else 0, expected), result.stderr)

    def test_folders_sharing_a_layer_include_neither_way(self):
        # The script's functions, without running it as a program.
        check = runpy.run_path(str(SCRIPT))["check"]
        with tempfile.TemporaryDirectory() as base, contextlib.chdir(base):
            write_tree(Path(base), {
                "src/capture/history.h": '#include "core/files.h"\n#include "knowledge/brain.h"\n',
                "src/knowledge/brain.h": '#include "capture/history.h"\n',
            })
            problems = check(Path("src"), layers=["core", "capture knowledge"])
        self.assertEqual(problems, [
            'src/capture/history.h:2: include "knowledge/brain.h" goes sideways from capture to knowledge',
            'src/knowledge/brain.h:1: include "capture/history.h" goes sideways from knowledge to capture',
            "circle between folders: capture -> knowledge -> capture",
        ])


if __name__ == "__main__":
    unittest.main()
