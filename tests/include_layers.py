#!/usr/bin/env python3
"""Checks that the rooms of src/ only point down.

A module is one file pair: x.hpp and x.cpp (and a platform file x_linux.cpp)
are one node, and the module A points at B when one of A's files includes
"B.hpp". A circle between modules means neither can be understood, tested or
moved without the other, so every circle fails the check, except the ones
ALLOWED names while they are being broken. The libraries must also keep
their order: the engine below the desktop services below the user interface.

The same graph folded to folders (web/, snapshot/, ...) must be free of
circles too: a room that includes a room which includes it back is one room
in two folders. Folder circles still being broken are named in
ALLOWED_FOLDERS, under the same rule as ALLOWED.

Usage: include_layers.py [SRC_DIR]   (default: the src/ beside tests/)
"""

import os
import re
import sys

LIBRARIES = ("wick_core", "wick_desktop", "tarnwick_iced")

# Module circles that are known and tolerated, each as the exact set of its
# modules. The check fails when a tolerated circle grows or shrinks, and on an
# entry that no longer matches a circle, so the list only ever gets shorter.
ALLOWED = [
]

# Folder circles that are known and tolerated, each as the exact set of its
# folders; the same rule as ALLOWED, so this list too only gets shorter.
ALLOWED_FOLDERS = [
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:%s)/[^"]+)"' % "|".join(LIBRARIES))
PLATFORM = re.compile(r"^(.*)_(linux|macos)$")


def modules_of(src):
    """Maps each file below src (relative path) to its module name."""
    stems = {}
    for root, _, names in os.walk(src):
        for name in names:
            path = os.path.relpath(os.path.join(root, name), src)
            stem, ext = os.path.splitext(path)
            if ext in (".hpp", ".cpp", ".inc"):
                stems[path] = stem
    headers = {stem for path, stem in stems.items() if path.endswith(".hpp")}
    modules = {}
    for path, stem in stems.items():
        platform = PLATFORM.match(stem)
        if platform and platform.group(1) in headers:
            stem = platform.group(1)
        modules[path] = stem
    return modules


def include_graph(src):
    """Returns {module: {included module: [including files]}}."""
    modules = modules_of(src)
    graph = {module: {} for module in modules.values()}
    for path, module in sorted(modules.items()):
        with open(os.path.join(src, path), encoding="utf-8") as file:
            for line in file:
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if target not in modules:
                    raise SystemExit(f"{path} includes {target}, which is not below {src}")
                included = modules[target]
                if included != module:
                    graph[module].setdefault(included, []).append(path)
    return graph


def circles(graph):
    """Strongly connected parts of more than one node (Tarjan), each sorted."""
    index, low, stack, on_stack, parts = {}, {}, [], set(), []
    counter = [0]

    def visit(start):
        # Iterative, since the module graph is deep enough to matter.
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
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

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(parts)


def describe(graph, part):
    members = set(part)
    lines = ["  " + " <-> ".join(part)]
    for module in part:
        for included, files in sorted(graph[module].items()):
            if included in members:
                lines.append(f"    {module} -> {included}  ({', '.join(sorted(set(files)))})")
    return "\n".join(lines)


def folder_of(module, folders):
    # The head file of a subsystem (wick_core/web.hpp beside wick_core/web/)
    # belongs to its folder.
    if module in folders:
        return module
    return os.path.dirname(module)


def folder_graph(graph):
    folders = {os.path.dirname(module) for module in graph}
    folded = {}
    for module, includes in graph.items():
        source = folder_of(module, folders)
        folded.setdefault(source, {})
        for included, files in includes.items():
            target = folder_of(included, folders)
            if target != source:
                folded[source].setdefault(target, []).extend(files)
    for targets in list(folded.values()):
        for target in targets:
            folded.setdefault(target, {})
    return folded


def library_order_faults(graph):
    rank = {library: position for position, library in enumerate(LIBRARIES)}
    faults = []
    for module, includes in sorted(graph.items()):
        for included, files in sorted(includes.items()):
            own, other = module.split("/")[0], included.split("/")[0]
            if rank[other] > rank[own]:
                faults.append(f"  {module} -> {included}  ({', '.join(sorted(set(files)))})")
    return faults


def check_circles(graph, found, allowed, kind, list_name):
    """Prints the circles of one graph against their allowed list; True when
    one is new or changed, or the list names one that is gone."""
    allowed = [sorted(entry) for entry in allowed]
    failed = False
    unexpected = [part for part in found if part not in allowed]
    if unexpected:
        failed = True
        print(f"{len(unexpected)} circle(s) between {kind}:")
        for part in unexpected:
            print(describe(graph, part))
    stale = [entry for entry in allowed if entry not in found]
    if stale:
        failed = True
        print(f"{list_name} names circles that are gone; drop them:")
        for entry in stale:
            print("  " + " <-> ".join(entry))
    for part in found:
        if part in allowed:
            print(f"Tolerated circle between {kind}: " + " <-> ".join(part))
    return failed


def check(src, allowed=None, allowed_folders=None):
    """Checks the tree below src and prints what it finds; True when it fails."""
    allowed = ALLOWED if allowed is None else allowed
    allowed_folders = ALLOWED_FOLDERS if allowed_folders is None else allowed_folders
    graph = include_graph(src)
    failed = check_circles(graph, circles(graph), allowed, "modules", "ALLOWED")

    order = library_order_faults(graph)
    if order:
        failed = True
        print("Includes against the library order " + " < ".join(LIBRARIES) + ":")
        print("\n".join(order))

    folders = folder_graph(graph)
    if check_circles(folders, circles(folders), allowed_folders, "folders", "ALLOWED_FOLDERS"):
        failed = True

    print(f"{len(graph)} modules, {sum(len(v) for v in graph.values())} edges")
    return failed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, os.pardir, "src")
    return 1 if check(src) else 0


if __name__ == "__main__":
    sys.exit(main())
