#!/usr/bin/env python3
"""Grep end to end, whole processes side by side: the real daemon indexes a
copy of the tree (a machine of its own, as bench/rest_rss.py starts it), then
each case is timed in turn with ripgrep over the same copy (A B A B ..., the
ratio taken pair by pair, so that a drift of the machine's speed moves both),
  curl      one GET /api/project/<id>/grep (literal, then regular expression)
  zorvane   the command line's word `zorvane grep <id> <pattern>`
each as a whole process (start, request, the daemon's search and answer,
exit), against `rg <pattern> <tree>` (its own start and walk included). The
first request after the run touches the grep content cache; it is timed
apart (once) before the paired runs.

Prints one line per case that bench/compare.sh reads:
  grep e2e <case>: median A ms, rg median B ms, ratio R (min-max), target <= 1.0 rg
and the machine's load average beside them.

Usage: grep_e2e.py <build dir> [tree] [--runs=N] [--copies=N] [--pin=CPUS]
  tree: default /usr/share/go-1.19/src; --copies as rest_rss.py (12 copies
  make the 100,000-file tree).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rest_rss  # noqa: E402

CASES = [
    ("literal ErrUnexpectedEOF", "ErrUnexpectedEOF"),
    ("regex func \\([a-z]+ \\*?[A-Z][A-Za-z]*Reader\\) Read",
     r"func \([a-z]+ \*?[A-Z][A-Za-z]*Reader\) Read"),
]


def wall(cmd, env):
    """Seconds from the start of a whole process to its exit (output dropped)."""
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    return time.perf_counter() - t0


def paired(cmd, vs, runs, pin, env):
    """(A min, median, max), (B ...), (A/B ...) over `runs` pairs after one warm-up pair."""
    pre = ["taskset", "-c", pin] if pin else []
    a_cmd, b_cmd = pre + cmd, pre + vs
    wall(a_cmd, env)
    wall(b_cmd, env)
    a, b = [], []
    for _ in range(runs):
        a.append(wall(a_cmd, env))
        b.append(wall(b_cmd, env))
    r = [x / y for x, y in zip(a, b)]
    fig = lambda v: (min(v), statistics.median(v), max(v))  # noqa: E731
    return {"A": fig(a), "B": fig(b), "A/B": fig(r)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("tree", nargs="?", default="/usr/share/go-1.19/src")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--copies", type=int, default=1)
    ap.add_argument("--pin", default="")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    for tool in ("rg", "curl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"grep_e2e: {tool} missing")
    work = tempfile.mkdtemp(prefix="zv-grep-e2e-")
    d = None
    try:
        proj = os.path.join(work, "tree")
        rest_rss.copy_tree(a.tree, proj, a.copies)
        d = rest_rss.Daemon(os.path.join(a.build, "zorvane-daemon"), work, proj)
        d.start()
        d.wait_done()
        d.wait_idle()
        env = dict(d.env)
        env["ZORVANE_AGENT"] = "bench"
        client = os.path.join(a.build, "zorvane")
        print(f"load average {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f}; "
              f"{a.runs} runs each, in turn with rg", flush=True)
        for name, pat in CASES:
            url = (f"http://127.0.0.1:{d.port}/api/project/big/grep?agent=bench&q="
                   + urllib.parse.quote(pat, safe=""))
            t0 = time.time()
            subprocess.run(["curl", "-s", "-o", "/dev/null", url], check=False)
            print(f"grep e2e first request ({name}): {(time.time() - t0) * 1000:.1f} ms",
                  flush=True)
            rg = ["rg", pat, proj]
            rows = [("curl " + name, ["curl", "-s", "-o", "/dev/null", url])]
            if os.access(client, os.X_OK):
                rows.append(("zorvane grep " + name, [client, "grep", "big", pat]))
            for label, cmd in rows:
                fig = paired(cmd, rg, a.runs, a.pin, env)
                r = fig["A/B"]
                print(f"grep e2e {label}: median {fig['A'][1] * 1000:.1f} ms, "
                      f"rg median {fig['B'][1] * 1000:.1f} ms, ratio {r[1]:.2f} "
                      f"({r[0]:.2f}-{r[2]:.2f}), target <= 1.0 rg", flush=True)
        print(f"load average {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f}", flush=True)
    finally:
        if d is not None and d.proc is not None:
            d.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
