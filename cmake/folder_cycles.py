#!/usr/bin/env python3
"""Fails when two folders of the tree include each other, directly or round
a longer cycle.

    folder_cycles.py <root>

Reads the quoted includes of every source that is not a test (*_test,
*_fuzz, *_bench, *test_support*, *testsupport* and platform/testing/) and
draws an edge from the folder of the including file to the folder of the
included one, when that file exists under the root. A folder is a top folder
of the root; server/ui, client/ui, client/editor, consol/ui, basui/ui,
host/telnet, host/collector, rexx/functions and svrcom/telnet are folders of
their own, above the folder that holds them. Prints every cycle with the
includes that make it, and exits 1 when there is one.
"""
import os
import re
import sys

OWN_NODES = ("server/ui", "client/ui", "client/editor", "consol/ui", "basui/ui", "host/telnet",
             "host/collector", "rexx/functions", "svrcom/telnet")
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp", ".h.in", ".cpp.in")
SKIPPED_DIRS = {"build", "run", "testdata", "fuzzseeds"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def node_of(path):
    parts = path.split("/")
    if len(parts) > 2 and "/".join(parts[:2]) in OWN_NODES:
        return "/".join(parts[:2])
    return parts[0]


def is_test_source(path):
    if path.startswith("platform/testing/"):
        return True
    name = os.path.basename(path)
    stem = name.split(".", 1)[0]
    return (stem.endswith(("_test", "_fuzz", "_bench"))
            or "test_support" in name or "testsupport" in name)


def read_edges(root):
    """{from folder: {to folder: [including file -> included file, ...]}}"""
    edges = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in SKIPPED_DIRS)
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            if "/" not in path or is_test_source(path):
                continue
            source = node_of(path)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
                for line in text:
                    match = INCLUDE.match(line)
                    if not match or "/" not in match.group(1):
                        continue
                    included = match.group(1)
                    if not os.path.isfile(os.path.join(root, included)):
                        continue
                    target = node_of(included)
                    if target != source:
                        edges.setdefault(source, {}).setdefault(target, []).append(f"{path} -> {included}")
    return edges


def cycles(edges):
    """The strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, {})):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return groups


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
        return 2
    edges = read_edges(argv[1])
    groups = cycles(edges)
    for group in groups:
        print("folders including each other: " + ", ".join(group))
        for source in group:
            for target in group:
                for line in edges.get(source, {}).get(target, [])[:5]:
                    print(f"  {line}")
    if not groups:
        print(f"no include cycle between {len(set(edges) | {t for e in edges.values() for t in e})} folders")
    return 1 if groups else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
