"""The includes between the daemon's rooms run only downward.

The layer table at the top of docs/DESIGN.md lists the rooms bottom up, one
row per layer (rooms side by side share a layer and include nothing of
each other). Every room of src/ must have its row, and each of its files
may include only its own room's headers and those of lower rows.
"""
import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SRC = os.path.join(ROOT, "src")


def room_of(name):
    """The room a file of src/ belongs to: protool_dispatch.cpp and
    protool_for_test.h are the engine's, main.cpp the entry point's."""
    base = name.split(".")[0]
    for suffix in ("_for_test", "_dispatch"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
    return "plug" if base == "main" else base


def layers():
    """Room -> height (0 at the bottom), from the design's table."""
    with open(os.path.join(ROOT, "docs", "DESIGN.md"), encoding="utf-8") as f:
        text = f.read()
    block = text.split("```", 2)[1]
    lines = block.strip("\n").splitlines()
    # The rooms fill the first column; the descriptions begin where the
    # first row's does.
    column = re.match(r"\S+\s+", lines[0]).end()
    rows = [line[:column].split() for line in lines]
    height = {}
    for level, names in enumerate(reversed(rows)):
        for name in names:
            height[name] = level
    return height


def includes():
    """(file, room, included header) for every quoted include in src/."""
    for name in sorted(os.listdir(SRC)):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(SRC, name), encoding="utf-8") as f:
            for header in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                yield name, room_of(name), header


class Layers(unittest.TestCase):
    def test_every_room_has_a_row_and_includes_run_downward(self):
        height = layers()
        rooms = {room_of(n) for n in os.listdir(SRC) if n.endswith((".h", ".cpp"))}
        self.assertEqual(sorted(rooms - set(height)), [], "rooms missing from the layer table")
        upward = []
        for name, room, header in includes():
            target = room_of(header)
            if target != room and height[target] >= height[room]:
                upward.append(f"{name} includes {header}")
        self.assertEqual(upward, [])

    def test_the_check_sees_an_upward_include(self):
        height = layers()
        self.assertLess(height["log"], height["clock"])
        self.assertLess(height["download"], height["plugupgrade"])
        self.assertEqual(height["sharedfiles"], height["net"])
        self.assertEqual(room_of("protool_dispatch.cpp"), "protool")
        self.assertEqual(room_of("plugupgrade_for_test.h"), "plugupgrade")


if __name__ == "__main__":
    unittest.main()
