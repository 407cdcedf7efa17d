"""The source tree keeps the floors docs/ARCHITECTURE.md draws: no include runs up a floor,
and no code outside the chip room asks which chip it talks to by name."""
import os
import re

SOURCE = os.environ.get("QUARVEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CORE = os.path.join(SOURCE, "src", "quarvel")

# Lowest first; a folder may include its own floor and those below.
# Each folder on a floor of its own, so no two folders can include each other (config reads
# util, never the other way round).
FLOORS = {"util": 0, "config": 1, "link": 2, "loader": 3, "targets": 4, "image": 5, "session": 6, "cmds": 7, "cli": 8}

INCLUDE = re.compile(r'#include "quarvel/([a-z_]+)/([^"]+)"')
# A comparison of a chip's name (display or normalized) with a literal.
NAME_TEST = re.compile(r'(?:==|!=)\s*"(?:VYN|vyn)[0-9A-Za-z()-]*"|"(?:VYN|vyn)[0-9A-Za-z()-]*"\s*(?:==|!=)')


def sources():
    for folder in FLOORS:
        for root, _, files in os.walk(os.path.join(CORE, folder)):
            for name in files:
                if name.endswith((".cpp", ".hpp")):
                    path = os.path.join(root, name)
                    yield folder, os.path.relpath(path, CORE), open(path, encoding="utf-8").read()


def test_no_include_runs_up_a_floor():
    upward = []
    for folder, rel, text in sources():
        for m in INCLUDE.finditer(text):
            target = f"{m.group(1)}/{m.group(2)}"
            assert m.group(1) in FLOORS, f"{rel} includes {target}, a folder on no floor"
            if FLOORS[m.group(1)] > FLOORS[folder]:
                upward.append(f"{rel} -> {target}")
    assert upward == []


def test_the_loader_knows_no_catalogue_chip():
    # The protocol speaks for whatever chip it is handed.
    for folder, rel, text in sources():
        if folder in ("loader", "link", "util", "config"):
            assert '#include "quarvel/targets/' not in text, rel


def test_no_chip_name_tests_outside_the_chip_room():
    found = [f"{rel}: {m.group(0)}" for folder, rel, text in sources() if folder != "targets"
             for m in NAME_TEST.finditer(text)]
    assert found == []


def test_only_the_front_end_draws():
    # Below cli/ whatever there is to say travels as events; a merge that brings a print
    # back into the core fails here, not in a user's JSON stream.
    drawing = re.compile(r'#include\s+"quarvel/util/console\.hpp"|\bConsole::get\(|std::cout|std::cerr')
    found = [rel for folder, rel, text in sources()
             if folder != "cli" and not rel.startswith("util/console.") and drawing.search(text)]
    assert found == []
