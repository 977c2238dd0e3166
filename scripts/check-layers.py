#!/usr/bin/env python3
"""Checks every #include "folder/..." of the product folders against the
table in docs/layers.md: a file may include headers of its own folder and of
the folders its row names. Prints one line per include that runs against the
table (file, line, the include and the row it breaks) and exits 1 when there
is any; exits 2 when the table cannot be read.

Usage: scripts/check-layers.py [source root]   (default: this checkout)
"""
import pathlib
import re
import sys

TABLE = "docs/layers.md"
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
NAME = re.compile(r"`([^`]+)`")


def read_table(root):
    """Folder -> the folders it may include from (its own not listed)."""
    rules = {}
    for line in (root / TABLE).read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.lstrip().startswith("|") or len(cells) != 3:
            continue
        folder = NAME.fullmatch(cells[0])
        if not folder:
            continue  # the header row and its rule
        rules[folder.group(1)] = NAME.findall(cells[2])
    return rules


def folder_of(path, rules):
    """The table's row for a path: its longest folder that holds the path."""
    best = None
    for folder in rules:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check(root, rules):
    faults = []
    product = sorted({f.split("/")[0] for f in rules})
    for top in product:
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
                continue
            rel = file.relative_to(root).as_posix()
            own = folder_of(rel, rules)
            for number, text in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                included = m.group(1)
                target = folder_of(included, rules)
                if target is None:
                    faults.append(f'{rel}:{number}: #include "{included}" is not a header of a folder '
                                  f"in {TABLE} (include from the source root as \"folder/file.h\")")
                elif target != own and target not in rules[own]:
                    allowed = ", ".join(rules[own]) or "nothing but itself"
                    faults.append(f'{rel}:{number}: #include "{included}" runs against {TABLE}: '
                                  f"{own} may include from {allowed}; not {target}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    try:
        rules = read_table(root)
    except OSError as e:
        print(f"check-layers: cannot read {TABLE}: {e}", file=sys.stderr)
        return 2
    unknown = sorted({t for allowed in rules.values() for t in allowed if t not in rules})
    if not rules or unknown:
        print(f"check-layers: {TABLE} has no table of folders" if not rules else
              f"check-layers: {TABLE} names folders without a row: {', '.join(unknown)}", file=sys.stderr)
        return 2
    faults = check(root, rules)
    for f in faults:
        print(f)
    if faults:
        print(f"check-layers: {len(faults)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
