#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Fails when an include runs back up: between packages, between the folders of a package, or
between its modules.

A package may include only the packages its CMakeLists.txt links (target_link_libraries names
them as quellmar::NAME), and those only what they link in turn: the package graph is the build's.
Inside a package, the folders of src/ and the modules (the header and the source of one name,
public or private) must form graphs without cycles: a private helper that includes the
public header of the module that includes it back is a cycle of two modules. Tests are left
out: they sit above everything they test.

Usage: scripts/layering_check.py [ROOT]; prints each cycle or stray include, exits 1 if any.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
LINKED = re.compile(r"quellmar::([a-z_]+)")
SOURCES = (".hpp", ".cpp", ".h", ".c", ".inc")


def packages(root):
    """{short name: folder} for every package: the name of its public headers' folder
    (include/quellmar/NAME), or for a package of programs its folder's name."""
    found = {}
    for folder in sorted(root.glob("quellmar-*")):
        if not (folder / "CMakeLists.txt").is_file():
            continue
        include = folder / "include" / "quellmar"
        public = [p.name for p in include.iterdir() if p.is_dir()] if include.is_dir() else []
        for name in public or [folder.name.removeprefix("quellmar-")]:
            found[name] = folder
    return found


def linked_packages(folder, names):
    """The packages that a package's CMakeLists.txt links to, outside of its tests."""
    cmake = (folder / "CMakeLists.txt").read_text()
    cmake = cmake.split("if(QUELLMAR_BUILD_TESTS)")[0]
    return {m for m in LINKED.findall(cmake) if m in names and names[m] != folder}


def sources(folder):
    for path in sorted(folder.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(folder)
        if rel.parts[0] in ("include", "src"):
            yield path, rel


def story_folder(rel):
    """include, src, or src/STORY for a file of a package."""
    if rel.parts[0] == "src" and len(rel.parts) > 2:
        return "src/" + rel.parts[1]
    return rel.parts[0]


def cycles(graph):
    """The strongly connected parts of the graph that hold a cycle, each as a sorted list."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    parts = []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            part = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                part.append(member)
                if member == node:
                    break
            if len(part) > 1:
                parts.append(sorted(part))

    sys.setrecursionlimit(100000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(parts)


def closure(graph, start):
    seen = set()
    todo = [start]
    while todo:
        node = todo.pop()
        for nxt in graph.get(node, ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    names = packages(root)
    links = {name: linked_packages(folder, names) for name, folder in names.items()}
    problems = []

    for part in cycles(links):
        problems.append("packages link each other: " + ", ".join(part))

    for name, folder in names.items():
        allowed = closure(links, name) | {name}
        folder_graph = {}
        module_graph = {}
        headers = {}
        for path, rel in sources(folder):
            if rel.parts[0] == "include":
                headers[str(pathlib.Path(*rel.parts[1:]))] = rel
        for path, rel in sources(folder):
            where = story_folder(rel)
            module = rel.stem
            folder_graph.setdefault(where, set())
            module_graph.setdefault(module, set())
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                if included.startswith("quellmar/"):
                    package = included.split("/")[1]
                    if package not in names:
                        continue  # a generated header of a package, or a third party's
                    if package not in allowed:
                        problems.append(f"{folder.name}/{rel}: includes {included}, "
                                        f"from a package it does not link")
                        continue
                    if package != name or included not in headers:
                        continue
                    target = headers[included]
                    target_where = "include"
                else:
                    candidates = [path.parent / included, folder / "src" / included]
                    target = next((c.relative_to(folder) for c in candidates if c.is_file()), None)
                    if target is None:
                        continue
                    target_where = story_folder(target)
                target_module = pathlib.Path(target).stem
                if target_module != module:
                    module_graph[module].add(target_module)
                if target_where != where:
                    folder_graph[where].add(target_where)
        for graph, what in ((folder_graph, "folders"), (module_graph, "modules")):
            for part in cycles(graph):
                problems.append(f"{folder.name}: {what} include each other: " + ", ".join(part))

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
