#!/usr/bin/env python3
"""tqnode's rooms and the way their includes run.

Each folder of tools/tqnode is a room with a floor; a file may include its
own room and rooms on lower floors, never a room above it or a neighbour on
its own floor. The core and the virtual PC never include tqnode at all.
Prints every include that breaks this and exits 1; 0 when none does.
"""
import pathlib
import re
import sys

FLOORS = {
    "base": 0,       # files, DOS paths, numbers, log text, SSH fingerprints
    "net": 1,        # the loop's pieces that know no protocol: listener, event set, steps, limits, connections
    "dropfiles": 1,  # the records a BBS writes for a door: show and set, the drop-file formats of other BBSes
    "accounts": 2,   # the user base, names, passwords and their workers, the login dialogue
    "callers": 2,    # the caller's wire: telnet, the web front, terminal profiles, the lines hosts hand over
    "nodes": 3,      # node locks and files, the nodes in use, the door, DOSBox and their line
    "server": 4,     # tqnode serve's loop: sessions from the first byte to the last, the session log
    "commands": 5,   # main, the command line and one file per command
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"tools/tqnode/([^/"]+)/[^"]+"', re.M)
ANY_TQNODE = re.compile(r'^\s*#\s*include\s+"tools/tqnode/', re.M)


def main(source_dir):
    root = pathlib.Path(source_dir)
    tqnode = root / "tools" / "tqnode"
    problems = []
    for path in sorted(tqnode.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        room = path.relative_to(tqnode).parts[0]
        if room not in FLOORS:
            problems.append(f"{path.relative_to(root)}: not in a room (one of {', '.join(FLOORS)})")
            continue
        for target in INCLUDE.findall(path.read_text()):
            if target not in FLOORS:
                problems.append(f"{path.relative_to(root)}: includes unknown room {target}")
            elif target != room and FLOORS[target] >= FLOORS[room]:
                problems.append(f"{path.relative_to(root)} ({room}, floor {FLOORS[room]}) includes "
                                f"{target} (floor {FLOORS[target]})")
    for folder in ("common", "kit", "serial", "door", "platform"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".h", ".cpp") and ANY_TQNODE.search(path.read_text()):
                problems.append(f"{path.relative_to(root)}: the core and the virtual PC never include tqnode")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
