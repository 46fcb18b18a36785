#!/usr/bin/env python3
"""Line and branch coverage of the project's own sources from the counts of the coverage
build (scripts/coverage.sh): gcov's JSON for every object, merged per source file.

    coverage_report.py ROOT BUILD [--detail PATH...]

Two tables: the Windows side (launcher and runner, counted by mingw's gcov from the
objects of BUILD/win) and the packer (the host's gcov, objects of BUILD/host). A source
compiled into several objects counts once: a line is run, a branch taken, when any of its
objects ran or took it. Branches that only an exception takes are left out (the packer's
library calls; the launcher has no exceptions). --detail lists, for each PATH named
relative to ROOT, the lines never run and the branches never taken.
"""
import json
import os
import subprocess
import sys
from collections import defaultdict

WINDOWS_GCOV = "x86_64-w64-mingw32-gcov"
HOST_GCOV = "gcov"
# The project's own sources, relative to ROOT: the packer on the host, the rest under Wine.
PACKER_FOLDER = "packer/"
NOT_PRODUCT = ("tests/", "build/", "bench/", "examples/")
# Objects of the Windows build that are the Windows packer: its figures are the host's.
WINDOWS_PACKER_OBJECTS = "onefile_pack_windows.dir"


class SourceCounts:
    def __init__(self):
        self.lines = defaultdict(int)      # line number -> times run
        self.branches = defaultdict(int)   # (line, function, index) -> times taken

    def add(self, file_json):
        for line in file_json["lines"]:
            number = line["line_number"]
            self.lines[number] += line["count"]
            for index, branch in enumerate(line["branches"]):
                if branch.get("throw"):
                    continue
                self.branches[(number, line.get("function_name", ""), index)] += branch["count"]

    def figures(self):
        lines_run = sum(1 for c in self.lines.values() if c > 0)
        taken = sum(1 for c in self.branches.values() if c > 0)
        return lines_run, len(self.lines), taken, len(self.branches)


def object_notes(tree, skip):
    for folder, _, files in os.walk(tree):
        if skip and skip in folder:
            continue
        for name in files:
            if name.endswith(".gcno"):
                yield os.path.join(folder, name)


def gcov_json(gcov, note):
    """gcov's JSON for one object: a note without counts reads as never run."""
    run = subprocess.run([gcov, "--branch-probabilities", "--json-format", "--stdout", note], cwd=os.path.dirname(note),
                         capture_output=True, text=True)
    for text in run.stdout.splitlines():
        if text.startswith("{"):
            yield json.loads(text)


def collect(root, tree, gcov, wanted, skip=None):
    sources = defaultdict(SourceCounts)
    for note in object_notes(tree, skip):
        for document in gcov_json(gcov, note):
            for file_json in document["files"]:
                path = os.path.realpath(os.path.join(document.get("current_working_directory", ""),
                                                     file_json["file"]))
                relative = os.path.relpath(path, root)
                if relative.startswith("..") or relative.startswith(NOT_PRODUCT) or not wanted(relative):
                    continue
                sources[relative].add(file_json)
    return sources


def percent(part, whole):
    return f"{100.0 * part / whole:6.1f} %" if whole else "     - "


def print_table(title, sources):
    print(f"\n{title}")
    print(f"{'file':48} {'lines':>16} {'':8} {'branches':>14} {'':8}")
    totals = [0, 0, 0, 0]
    for relative in sorted(sources):
        lines_run, lines, taken, branches = sources[relative].figures()
        if lines == 0:
            continue
        totals = [a + b for a, b in zip(totals, (lines_run, lines, taken, branches))]
        print(f"{relative:48} {lines_run:>7} / {lines:<6} {percent(lines_run, lines)} "
              f"{taken:>5} / {branches:<6} {percent(taken, branches)}")
    lines_run, lines, taken, branches = totals
    print(f"{'total':48} {lines_run:>7} / {lines:<6} {percent(lines_run, lines)} "
          f"{taken:>5} / {branches:<6} {percent(taken, branches)}")


def print_detail(root, relative, counts):
    """The lines never run and those with a branch never taken, with their text."""
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as source:
        text = source.read().splitlines()
    untaken = defaultdict(int)
    for (number, _, _), c in counts.branches.items():
        if c == 0:
            untaken[number] += 1
    print(f"\n{relative}: lines never run (-) and branches never taken (count)")
    for number in sorted(set(n for n, c in counts.lines.items() if c == 0) | set(untaken)):
        mark = "-" if counts.lines.get(number, 0) == 0 else str(untaken[number])
        print(f"  {number:5} {mark:>3}  {text[number - 1].strip() if number <= len(text) else ''}")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root, build = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    detail = sys.argv[sys.argv.index("--detail") + 1:] if "--detail" in sys.argv else []
    windows = collect(root, os.path.join(build, "win"), WINDOWS_GCOV,
                      lambda p: not p.startswith(PACKER_FOLDER), skip=WINDOWS_PACKER_OBJECTS)
    packer = collect(root, os.path.join(build, "host"), HOST_GCOV,
                     lambda p: p.startswith(PACKER_FOLDER) or p.startswith("base/"))
    print_table("Launcher and runner (Windows tests under Wine)", windows)
    print_table("Packer (host tests, and the Windows tests' packing)", packer)
    for relative in detail:
        for sources in (windows, packer):
            if relative in sources:
                print_detail(root, relative, sources[relative])


if __name__ == "__main__":
    main()
