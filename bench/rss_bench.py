#!/usr/bin/env python3
"""Resident memory after many mixed requests: starts the daemon (as the probe
suite does), reads its memory at rest, sends each kind of request once and reads it
again (warm: what is built on first use is in it), sends N mixed requests
over keep-alive connections and reads the memory after a short pause.

The mix on the small fixture project: health, grep, MCP pings, bodies over
the MCP limit (70 MiB announced, refused), 8 MiB bodies and large answers
(grep pages of 1000 hits with context over a file of 20,000 hits). With
--project DIR the folder is copied aside, indexed as a second project, and
the mix adds its large answers: ranked queries over the whole symbol table
(1000 rows), regular-expression greps of thousands of hits, context reads,
outlines and MCP code_query / code_context calls.

Memory is read from /proc/<pid>/status: VmRSS, and apart RssAnon (the heap:
what the allocator holds) and RssFile (file-backed pages, LMDB's map among
them, which the kernel drops and reads again as it likes).

Usage: rss_bench.py <zorvane binary> [requests=100000] [--project DIR]
                    [--only KIND[,KIND]] [--kinds] [--idle SECONDS] [--smaps]
--idle reads the memory once more after that many idle seconds (caches cut
when nothing uses them); --only sends only the named kinds of request (to find which one leaves
memory held); --kinds lists them; --smaps splits the resident memory by
mapping (the main heap, the other arenas, thread stacks, other anonymous
memory, the program, the databases, other files) at rest and at the end.
Set LD_PRELOAD in the environment to compare another allocator."""
import argparse
import json
import os
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "probe"))
import probe  # noqa: E402


def memory(pid):
    """VmRSS, RssAnon and RssFile of the process, in KiB."""
    out = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "RssAnon", "RssFile"):
            out[k] = int(v.split()[0])
    return out


def smaps_split(pid):
    """Resident KiB by kind of mapping, from /proc/<pid>/smaps: "heap" (the
    main arena), "arenas" (the allocator's other heaps: anonymous maps of
    64 MiB with their unused tail kept inaccessible), "stacks" (thread stacks:
    anonymous maps right above a one-page guard), "anon" (the rest of the
    anonymous memory: large blocks mapped on their own, other allocators'
    chunks), "program", each *.db file by name, and "files" (the rest)."""
    maps = []
    cur = None
    for line in open(f"/proc/{pid}/smaps"):
        first = line.split(" ", 1)[0]
        if not first.endswith(":"):
            parts = line.split(None, 5)
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            cur = {"lo": lo, "hi": hi, "perms": parts[1],
                   "path": parts[5].strip() if len(parts) > 5 else "", "rss": 0}
            maps.append(cur)
        elif first == "Rss:" and cur is not None:
            cur["rss"] = int(line.split()[1])
    exe = os.path.realpath(f"/proc/{pid}/exe")
    out = {}
    for i, m in enumerate(maps):
        path = m["path"]
        prev = maps[i - 1] if i > 0 else None
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        if path == "[heap]":
            kind = "heap"
        elif path.startswith("["):
            kind = "anon" if path != "[stack]" else "stacks"
        elif not path:
            size = m["hi"] - m["lo"]
            if (prev and prev["hi"] == m["lo"] and prev["perms"].startswith("---")
                    and prev["hi"] - prev["lo"] <= 64 << 10 and not prev["path"]):
                kind = "stacks"
            elif (nxt and nxt["lo"] == m["hi"] and nxt["perms"].startswith("---")
                  and not nxt["path"] and size + nxt["hi"] - nxt["lo"] == 64 << 20):
                kind = "arenas"
            elif size == 64 << 20 and m["perms"].startswith("rw"):
                kind = "arenas"
            else:
                kind = "anon"
        elif os.path.realpath(path) == exe or path.endswith(" (deleted)"):
            kind = "program"
        elif path.endswith(".db") or path.endswith(".db-lock"):
            kind = os.path.basename(path)
        else:
            kind = "files"
        out[kind] = out.get(kind, 0) + m["rss"]
    return out


def mib(kib):
    return f"{kib / 1024:.1f}"


def http(host, method, path, body=b"", extra=""):
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{extra}"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return (head + "\r\n").encode() + body


def mcp(host, payload, root=None):
    path = "/mcp" if root is None else f"/mcp?root={root}"
    return http(host, "POST", path, json.dumps(payload).encode(),
                "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n")


def tool_call(name, args):
    return {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": name, "arguments": args}}


def kinds_for(host, big, big_root):
    """The request kinds: name -> (weight in the mix, request bytes or None
    for the announced body over the limit)."""
    pad = "p" * (8 << 20)
    k = {
        "health": (30, http(host, "GET", "/api/health")),
        "ping": (30, mcp(host, {"jsonrpc": "2.0", "id": 1, "method": "ping"})),
        "grep": (30, http(host, "GET", "/api/project/shop/grep?q=hello&agent=bench")),
        "grep-large": (2, http(host, "GET",
                               "/api/project/shop/grep?q=filler&limit=1000&context=5&agent=bench")),
        "body-8mib": (0.1, mcp(host, {"jsonrpc": "2.0", "id": 1, "method": "ping",
                                    "params": {"pad": pad}})),
        "body-over": (0.2, None),
    }
    if big:
        p = f"/api/project/{big}"
        k.update({
            "query": (5, http(host, "GET", f"{p}/query?q=Get&limit=50&agent=bench")),
            "query-large": (1, http(host, "GET", f"{p}/query?q=e&limit=1000&agent=bench")),
            "grep-re": (0.1, http(host, "GET",
                                f"{p}/grep?q=func%20%5Cw%2B%5C(&re=1&limit=1000&context=2&agent=bench")),
            "grep-big": (0.3, http(host, "GET", f"{p}/grep?q=return%20nil&limit=200&agent=bench")),
            "context": (2, http(host, "GET", f"{p}/context?name=NewReader&agent=bench")),
            "outline": (2, http(host, "GET", f"{p}/outline?file=net/http/server.go&agent=bench")),
            "mcp-query": (2, mcp(host, tool_call("code_query", {"query": "Marshal", "agent": "bench",
                                                                "root": big_root}), big_root)),
            "mcp-context": (1, mcp(host, tool_call("code_context", {"name": "ServeHTTP",
                                                                    "agent": "bench",
                                                                    "root": big_root}), big_root)),
        })
    return k


def schedule(kinds, n):
    """A fixed, evenly spread order of the kinds by weight (no randomness:
    two runs send the same requests)."""
    total = sum(w for w, _ in kinds.values())
    names = sorted(kinds)
    acc = {name: 0.0 for name in names}
    for _ in range(n):
        for name in names:
            acc[name] += kinds[name][0] / total
        pick = max(names, key=lambda x: acc[x])
        acc[pick] -= 1.0
        yield pick


def wait_indexed(port, project, limit_s=900):
    t0 = time.time()
    while time.time() - t0 < limit_s:
        _, body, _ = probe.run_row({"method": "GET", "expect": {},
                                    "path": f"/api/project/{project}/progress?agent=bench"},
                                   port, project)
        try:
            run = json.loads(body)
        except ValueError:
            run = {}
        if not run.get("running", True) and run.get("phase") in ("done", "failed"):
            return time.time() - t0, run
        time.sleep(0.5)
    return None, {}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("requests", nargs="?", type=int, default=100000)
    ap.add_argument("--project")
    ap.add_argument("--only")
    ap.add_argument("--kinds", action="store_true")
    ap.add_argument("--idle", type=float, default=0)
    ap.add_argument("--smaps", action="store_true")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    big = "big" if a.project else None
    work_big = None
    extra = ()
    if a.project:
        import tempfile
        work_big = tempfile.mkdtemp(prefix="zv-rss-")
        big_root = os.path.join(work_big, "src")
        shutil.copytree(a.project, big_root, symlinks=True)
        extra = ((big, big_root),)
    else:
        big_root = None
    if a.kinds:
        print(" ".join(sorted(kinds_for("h", big, big_root))))
        return 0
    started = probe.start_daemon(binary, extra)
    if started is None:
        return 1
    daemon, port, _, proj = started
    try:
        # A file of many hits, so that some answers are large (1000 hits with
        # five lines of context each, about 1 MB of JSON).
        with open(os.path.join(proj, "lib", "many.go"), "w") as f:
            f.write("package lib\n\n" + "".join(f"// filler line {i}\n" for i in range(20000)))
        if big:
            took, run = wait_indexed(port, big)
            if took is None:
                print("the project was not indexed in time")
                return 1
            print(f"indexed {run.get('files', '?')} files in {took:.0f}s ({run.get('phase')})",
                  file=sys.stderr)
        time.sleep(3)
        rest = memory(daemon.pid)
        rest_split = smaps_split(daemon.pid) if a.smaps else None
        host = f"127.0.0.1:{port}"
        kinds = kinds_for(host, big, big_root)
        if a.only:
            want = a.only.split(",")
            kinds = {k: v for k, v in kinds.items() if k in want}
            if not kinds:
                print(f"no such kind: {a.only}")
                return 1
        sock = socket.create_connection(("127.0.0.1", port))

        def send(name):
            nonlocal sock
            req = kinds[name][1]
            if req is None:  # a body over the limit: refused, the connection closes
                s2 = socket.create_connection(("127.0.0.1", port))
                s2.sendall(f"POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                           f"Content-Length: {70 << 20}\r\n\r\n".encode())
                probe.read_answer(s2)
                s2.close()
                return 413
            sock.sendall(req)
            status, headers, _ = probe.read_answer(sock, wait=60)
            if status == 0 or headers.get("connection") == "close":
                sock.close()
                sock = socket.create_connection(("127.0.0.1", port))
            return status

        # Warm: each kind once, so that what is built on first use (the
        # grep content cache, the query tables) is in the figure.
        for name in sorted(kinds):
            send(name)
        time.sleep(3)
        warm = memory(daemon.pid)
        peak = dict(rest)
        bad = {}
        t0 = time.time()
        for i, name in enumerate(schedule(kinds, a.requests)):
            status = send(name)
            if status != 200 and kinds[name][1] is not None:
                bad[name] = bad.get(name, 0) + 1
            if i % 1000 == 0:
                now = memory(daemon.pid)
                for k in now:
                    peak[k] = max(peak[k], now[k])
        took = time.time() - t0
        sock.close()
        time.sleep(3)
        after = memory(daemon.pid)
        if bad:
            print("answers other than 200: " + ", ".join(f"{k} {v}" for k, v in sorted(bad.items())),
                  file=sys.stderr)

        def pct(a, b):
            return f"{100.0 * (a - b) / max(b, 1):+.1f} %"

        def line(k):
            return (f"{k} rest {mib(rest[k])} / warm {mib(warm[k])} / peak {mib(peak[k])} / "
                    f"after {mib(after[k])} MiB ({pct(after[k], rest[k])} on rest, "
                    f"{pct(after[k], warm[k])} on warm)")
        print(f"requests {a.requests} in {took:.1f}s; " + "; ".join(
            line(k) for k in ("VmRSS", "RssAnon", "RssFile")))
        if a.idle > 0:  # caches cut after an idle time
            time.sleep(a.idle)
            idle = memory(daemon.pid)
            print(f"after {a.idle:.0f}s idle: " + "; ".join(
                f"{k} {mib(idle[k])} MiB ({pct(idle[k], rest[k])} on rest)"
                for k in ("VmRSS", "RssAnon", "RssFile")))
        if a.smaps:
            end = smaps_split(daemon.pid)
            print("by mapping, rest -> end (MiB): " + ", ".join(
                f"{k} {mib(rest_split.get(k, 0))} -> {mib(end.get(k, 0))}"
                for k in sorted(set(rest_split) | set(end), key=lambda k: -end.get(k, 0))))
    finally:
        probe.stop_daemon(daemon)
        if work_big:
            shutil.rmtree(work_big, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
