#!/usr/bin/env python3
"""Sums the time of a build's steps from Ninja's log, by kind of step.

Each step's time is its wall time as Ninja recorded it; with a private, empty
compiler cache and a fixed number of jobs the sum is the build's processor
time (close to it when the machine is otherwise quiet). The kinds are the
grammar and runtime C sources, the areas' libraries, the test sources, the
precompiled headers, and the links; the heaviest steps follow.

Only the last run of each output counts (Ninja appends a line per run).

Usage: buildtime.py [BUILD_FOLDER_OR_NINJA_LOG] [--top N]
"""
import os
import sys


def kind_of(out: str) -> str:
    if out.endswith(".gch"):
        return "precompiled headers"
    if "/tsg_" in out or "/ts_runtime" in out:
        return "grammars and runtime (C)"
    if out.endswith(".o"):
        if "_test.dir/" in out or "/testing/" in out:
            return "test sources"
        return "program sources"
    if out.endswith(".a"):
        return "archives"
    if os.path.basename(out).startswith(("embed", "uiembed")) or "/embed/" in out or out.startswith("embed/"):
        return "embedded trees"
    if "." not in os.path.basename(out):
        return "links"
    return "other"


def main() -> int:
    args = sys.argv[1:]
    top = 15
    if "--top" in args:
        i = args.index("--top")
        top = int(args[i + 1])
        del args[i : i + 2]
    path = args[0] if args else "build"
    if os.path.isdir(path):
        path = os.path.join(path, ".ninja_log")
    steps = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, out = int(parts[0]), int(parts[1]), parts[3]
            steps[out] = (start, end)
    # A command with several outputs is logged once per output, with the same times.
    seen = set()
    total = 0.0
    by_kind = {}
    rows = []
    first = min((s for s, _ in steps.values()), default=0)
    last = max((e for _, e in steps.values()), default=0)
    for out, (start, end) in steps.items():
        key = (start, end, os.path.basename(out).rsplit(".", 1)[0])
        if key in seen and not out.endswith(".o"):
            continue
        seen.add(key)
        secs = (end - start) / 1000.0
        total += secs
        k = kind_of(out)
        n, s = by_kind.get(k, (0, 0.0))
        by_kind[k] = (n + 1, s + secs)
        rows.append((secs, out))
    print(f"{len(rows)} steps, {total:.1f} s summed, {(last - first) / 1000.0:.1f} s from first to last")
    for k, (n, s) in sorted(by_kind.items(), key=lambda kv: -kv[1][1]):
        print(f"  {k:26} {n:4} steps {s:8.1f} s")
    print(f"heaviest {top}:")
    for secs, out in sorted(rows, reverse=True)[:top]:
        print(f"  {secs:7.1f} s  {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
