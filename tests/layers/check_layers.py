#!/usr/bin/env python3
"""The layer rules, read from the compiler's dependency output (-MM) of
every unit the build compiles: a module-side unit (src/steps/) includes no
program header (src/program/) and nothing of lib/tui; a program unit
(src/program/) includes no module header (src/steps/); nothing in lib/
includes a header of src/.

check_layers.py COMPILE_COMMANDS SOURCE_DIR [--as UNIT FILE]

With --as, FILE alone is checked, compiled as the build compiles UNIT (a
source file relative to SOURCE_DIR), under UNIT's rules."""

import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# (where the unit is, where its headers may not be, why)
RULES = [
    ("src/steps/", "src/program/", "a module-side unit includes a program header"),
    ("src/steps/", "lib/tui/", "a module-side unit includes lib/tui"),
    ("src/program/", "src/steps/", "a program unit includes a module header"),
    ("lib/", "src/", "a lib/ layer includes a header of src/"),
]


def dependencies(entry, source):
    """The headers `source` includes when compiled as `entry` is."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-c", "-MD", "-MMD") and arg != entry["file"]:
            kept.append(arg)
    run = subprocess.run(kept + ["-MM", source], cwd=entry["directory"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{source}: the compiler failed: {run.stderr.strip()}")
    words = run.stdout.replace("\\\n", " ").split()
    return [os.path.realpath(os.path.join(entry["directory"], w)) for w in words[1:]]


def faults(entry, source, unit, root):
    found = []
    for header in dependencies(entry, source):
        where = os.path.relpath(header, root)
        for unit_area, banned, why in RULES:
            if unit.startswith(unit_area) and where.startswith(banned):
                found.append(f"{os.path.relpath(source, root)}: {why}: {where}")
    return found


def main(argv):
    commands, root = argv[1], os.path.realpath(argv[2])
    with open(commands) as f:
        entries = json.load(f)
    units = {os.path.relpath(os.path.realpath(e["file"]), root): e for e in entries}
    if len(argv) == 6 and argv[3] == "--as":
        checked = [(units[argv[4]], os.path.realpath(argv[5]), argv[4])]
    else:
        checked = [(e, os.path.join(root, u), u) for u, e in units.items()
                   if any(u.startswith(area) for area, _, _ in RULES)]
        # A check that finds no unit of either side proves nothing.
        for area in ("src/steps/", "src/program/", "lib/"):
            if not any(u.startswith(area) for _, _, u in checked):
                print(f"no unit under {area} in {commands}")
                return 1
    with ThreadPoolExecutor(max_workers=4) as pool:
        found = [line for lines in pool.map(lambda c: faults(c[0], c[1], c[2], root), checked)
                 for line in lines]
    for line in found:
        print(line)
    if not found:
        print(f"{len(checked)} units keep to the layers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
