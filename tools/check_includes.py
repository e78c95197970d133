#!/usr/bin/python3
"""Fails when the quoted includes of a source directory form a cycle.

    tools/check_includes.py [--forbid FROM TO]... DIRECTORY

Each part of a program is a header and its source of the same stem
(walk.h, walk.cpp); a part depends on another when either of its files
includes the other's header.  Exits 1, naming the parts, when the parts
depend on each other in a loop, or when a part depends, directly or
through others, on one that a --forbid pair keeps it from; 2 on a bad
command line.  Prints the parts and what each depends on.
"""

from __future__ import annotations

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def part_of(name: str) -> str:
    return os.path.splitext(os.path.basename(name))[0]


def read_graph(directory: str) -> dict[str, set[str]]:
    graph: dict[str, set[str]] = {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            text = f.read()
        part = part_of(name)
        uses = graph.setdefault(part, set())
        for included in INCLUDE.findall(text):
            if part_of(included) != part:
                uses.add(part_of(included))
    return graph


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """A loop of parts, first part repeated at its end, or None."""
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []

    def visit(part: str) -> list[str] | None:
        state[part] = 1
        path.append(part)
        for used in sorted(graph.get(part, ())):
            if state.get(used) == 1:
                return path[path.index(used):] + [used]
            if used not in state:
                found = visit(used)
                if found:
                    return found
        path.pop()
        state[part] = 2
        return None

    for part in sorted(graph):
        if part not in state:
            found = visit(part)
            if found:
                return found
    return None


def reaches(graph: dict[str, set[str]], start: str, goal: str) -> bool:
    seen: set[str] = set()
    todo = [start]
    while todo:
        part = todo.pop()
        for used in graph.get(part, ()):
            if used == goal:
                return True
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--forbid", nargs=2, action="append", default=[],
                        metavar=("FROM", "TO"))
    parser.add_argument("directory")
    args = parser.parse_args()
    graph = read_graph(args.directory)
    for part in sorted(graph):
        print(f"{part}: {' '.join(sorted(graph[part])) or '-'}")
    status = 0
    cycle = find_cycle(graph)
    if cycle:
        print(f"check_includes: include cycle: {' -> '.join(cycle)}", file=sys.stderr)
        status = 1
    for source, target in args.forbid:
        if reaches(graph, source, target):
            print(f"check_includes: {source} depends on {target}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
