#!/usr/bin/env python3
"""The daemon's resident memory with one large project: peak during the
first full run, at rest after it, and at rest after a restart (the daemon
opened the existing index, reconciled it and loaded its cache).

Starts the real daemon with a machine of its own (temporary ProgramData,
HOME and XDG folders, a free port) and a copy of the tree as its only
project, samples VmRSS while the full run goes (the peak also from VmHWM),
waits for the run to finish and the daemon to be idle (below 2 % of one CPU
over 3 consecutive seconds), reads VmRSS / RssAnon / RssFile, stops it,
starts it again on the same state and reads the same at rest.

With --smaps the resting figure is split by mapping (the heap and the
allocator's arenas, thread stacks, the program's own pages, shared
libraries, index.db and other mapped files). With --heap the allocator's own
count is read at both rests (gdb calls malloc_info() in the daemon): the
bytes its arenas took from the system, in use, and free (with the count of
free blocks), so that memory held in use is told from freed memory kept in
part-used pages.

Prints lines that bench/compare.sh reads:
  peak during the full run: N MiB (VmHWM M MiB)
  rest after the full run: VmRSS ... RssAnon ... RssFile ...
  rest after a restart: VmRSS N MiB, RssAnon N MiB, RssFile N MiB

With --query the first ranked query through REST is timed the moment the
run reports its end ("Reader", as bench_firstquery_bench asks first), then
20 more of the same (their median).

Usage: rest_rss.py <zorvane-daemon> [tree] [--copies=N] [--settle=S] [--smaps] [--heap]
                   [--query] [--keep]
  tree: default /usr/share/go-1.19/src
  --copies: the project is N copies of the tree side by side, hard-linked
    where the file system allows (12 copies of the Go standard library make
    about 98,000 files, as a monorepo of 100,000)
  --settle: seconds to wait once the daemon is idle before the resting
    figure after the full run is read (default 0; the issue's figure is 60)
With --copies or --settle, the bytes of resident memory per indexed symbol
are printed too (from the run's symbol count).
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status(pid):
    out = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "RssAnon", "RssFile", "VmHWM", "Threads"):
            out[k] = int(v.split()[0])
    return out


def cpu_ticks(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])


def mib(kib):
    return f"{kib / 1024:.1f}"


def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return r.status, r.read()
    except Exception:  # noqa: BLE001 - not up yet, or busy
        return 0, b""


class Daemon:
    def __init__(self, binary, work, project):
        self.binary = binary
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("INVOCATION_ID", "NOTIFY_SOCKET", "ZVX_HANDOFF_PID",
                                 "ZORVANE_AGENT")}
        self.env.update({
            "ProgramData": os.path.join(work, "programdata"),
            "HOME": os.path.join(work, "home"),
            "XDG_STATE_HOME": os.path.join(work, "home/.local/state"),
            "XDG_CONFIG_HOME": os.path.join(work, "home/.config"),
            "XDG_DATA_HOME": os.path.join(work, "home/.local/share"),
        })
        for d in ("ProgramData", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            os.makedirs(self.env[d], exist_ok=True)
        state = subprocess.run([binary, "where"], env=self.env, capture_output=True,
                               text=True, check=True).stdout.strip()
        os.makedirs(state, mode=0o700, exist_ok=True)
        with open(os.path.join(state, "zorvane.projects.json"), "w") as f:
            json.dump({"projects": [{"id": "big", "name": "big", "path": project}]}, f)
        self.port = free_port()
        with open(os.path.join(state, "zorvane.cfg"), "w") as f:
            json.dump({"port": str(self.port)}, f)
        self.work = work
        self.proc = None

    def start(self):
        log = open(os.path.join(self.work, "daemon.log"), "a")
        self.proc = subprocess.Popen([self.binary, "start"], env=self.env, cwd=self.work,
                                     stdout=log, stderr=subprocess.STDOUT)
        for _ in range(600):
            if self.proc.poll() is not None:
                raise SystemExit("the daemon ended at its start (see daemon.log)")
            if get(self.port, "/api/health")[0] == 200:
                return
            time.sleep(0.1)
        raise SystemExit("the daemon did not come up")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def progress(self):
        code, body = get(self.port, "/api/project/big/progress?agent=bench")
        try:
            return json.loads(body) if code == 200 else {}
        except ValueError:
            return {}

    def wait_done(self, limit_s=1800):
        """Samples VmRSS until the index run is done; returns (seconds, peak KiB)."""
        t0 = time.time()
        peak = 0
        while time.time() - t0 < limit_s:
            peak = max(peak, status(self.proc.pid)["VmRSS"])
            run = self.progress()
            if run and not run.get("running", True) and run.get("phase") in ("done", "failed"):
                return time.time() - t0, peak, run
            time.sleep(0.2)
        raise SystemExit("the index run did not finish in time")

    def wait_idle(self, limit_s=600):
        hz = os.sysconf("SC_CLK_TCK")
        prev = cpu_ticks(self.proc.pid)
        calm = 0
        t0 = time.time()
        while calm < 3 and time.time() - t0 < limit_s:
            time.sleep(1)
            cur = cpu_ticks(self.proc.pid)
            calm = calm + 1 if (cur - prev) * 100 < hz * 2 else 0
            prev = cur


def smaps_groups(pid, data_dir):
    """Rss and anonymous KiB by kind of mapping."""
    groups = {}
    name = None
    last = {"Rss": 0, "Anonymous": 0}
    exe = os.path.realpath(f"/proc/{pid}/exe")

    def kind(n):
        if n == "[heap]":
            return "heap (brk)"
        if n == "":
            return "anonymous (malloc arenas, mmap'd blocks, thread stacks)"
        if n == "huge":
            return "anonymous in huge pages"
        if n.startswith("[stack"):
            return "main stack"
        if n.startswith("["):
            return n
        if n == exe:
            return "program"
        if n.startswith(data_dir):
            return "index data: " + os.path.basename(n)
        if ".so" in n:
            return "shared libraries"
        return "other files"

    for line in open(f"/proc/{pid}/smaps"):
        parts = line.split()
        if not parts:
            continue
        if "-" in parts[0] and not parts[0].endswith(":"):
            name = kind(parts[5] if len(parts) > 5 else "")
            g = groups.setdefault(name, {"Rss": 0, "Anonymous": 0, "maps": 0})
            g["maps"] += 1
            last = {"Rss": 0, "Anonymous": 0}
        elif parts[0] in ("Rss:", "Anonymous:") and name is not None:
            groups[name][parts[0][:-1]] += int(parts[1])
            last[parts[0][:-1]] = int(parts[1])
        elif parts[0] == "AnonHugePages:" and int(parts[1]) > 0 and name is not None:
            # A mapping with huge pages (the answers' candidate room): its
            # own group.
            g = groups[name]
            h = groups.setdefault(kind("huge"), {"Rss": 0, "Anonymous": 0, "maps": 0})
            h["Rss"] += last["Rss"]
            h["Anonymous"] += last["Anonymous"]
            h["maps"] += 1
            g["Rss"] -= last["Rss"]
            g["Anonymous"] -= last["Anonymous"]
            g["maps"] -= 1
    return groups


def print_smaps(label, pid, data_dir):
    print(f"mappings at {label}:")
    groups = smaps_groups(pid, data_dir)
    for k, g in sorted(groups.items(), key=lambda kv: -kv[1]["Rss"]):
        if g["Rss"] >= 64:
            print(f"  {k}: {mib(g['Rss'])} MiB resident "
                  f"({mib(g['Anonymous'])} MiB anonymous, {g['maps']} mappings)")


def copy_tree(src, dst, copies):
    """The project folder: the tree itself, or `copies` hard-linked copies of it."""
    if copies <= 1:
        shutil.copytree(src, dst, symlinks=True)
        return
    for c in range(copies):
        shutil.copytree(src, os.path.join(dst, f"c{c:02d}"), symlinks=True,
                        copy_function=link_or_copy)


def timed_get(port, path):
    t0 = time.perf_counter()
    code, _ = get(port, path)
    return code, (time.perf_counter() - t0) * 1000


def heap_stats(pid, work):
    """The allocator's totals as malloc_info() writes them (gdb calls it in
    the daemon): bytes its arenas took from the system, bytes free in them,
    and the count of free blocks; None when gdb cannot attach."""
    out = os.path.join(work, f"malloc-info-{pid}-{time.time():.0f}.xml")
    try:
        gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                        "-ex", f'set $f = (void*)fopen("{out}", "w")',
                        "-ex", "call (int)malloc_info(0, $f)",
                        "-ex", "call (int)fclose($f)",
                        # By their linker names: gdb stops in a thread
                        # whose frame does not see the program's namespaces.
                        "-ex", "print ((long(*)())_ZN2zv5index20cacheRegionBytesLiveEv)()",
                        "-ex", "print ((long(*)())_ZN2zv5index19internPoolBytesLiveEv)()"],
                       capture_output=True, text=True, timeout=120)
        text = open(out).read()
        printed = re.findall(r"^\$\d+ = (-?\d+)$", gdb.stdout, re.M)
    except (OSError, subprocess.TimeoutExpired):
        return None
    tail = text.rsplit("</heap>", 1)[-1]  # the totals over every arena
    got = {"free": 0, "blocks": 0}
    for m in re.finditer(r'<total type="(\w+)" count="(\d+)" size="(\d+)"/>', tail):
        if m.group(1) in ("fast", "rest"):
            got["blocks"] += int(m.group(2))
            got["free"] += int(m.group(3))
    m = re.search(r'<system type="current" size="(\d+)"/>', tail)
    if not m:
        return None
    got["system"] = int(m.group(1))
    m = re.search(r'<total type="mmap" count="(\d+)" size="(\d+)"/>', tail)
    got["mmap"] = int(m.group(2)) if m else 0
    # The cache's own region and the intern pools' count, when the program
    # has them (the two prints after malloc_info's call).
    got["region"] = int(printed[-2]) if len(printed) >= 4 else None
    got["pool"] = int(printed[-1]) if len(printed) >= 4 else None
    return got


def print_heap(label, pid, work):
    h = heap_stats(pid, work)
    if h is None:
        print(f"heap at {label}: not read (gdb could not attach)")
        return
    print(f"heap at {label}: arenas {h['system'] / 1048576:.1f} MiB from the system, "
          f"in use {(h['system'] - h['free']) / 1048576:.1f} MiB, "
          f"free {h['free'] / 1048576:.1f} MiB in {h['blocks']} blocks; "
          f"blocks mapped on their own {h['mmap'] / 1048576:.1f} MiB")
    if h["region"] is not None:
        print(f"  the cache's region {h['region'] / 1048576:.1f} MiB mapped; "
              f"intern pools {h['pool'] / 1048576:.1f} MiB counted")


def link_or_copy(a, b):
    try:
        os.link(a, b)
    except OSError:
        shutil.copy2(a, b)


def line(m):
    return f"VmRSS {mib(m['VmRSS'])} MiB, RssAnon {mib(m['RssAnon'])} MiB, " \
           f"RssFile {mib(m['RssFile'])} MiB, threads {m['Threads']}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("tree", nargs="?", default="/usr/share/go-1.19/src")
    ap.add_argument("--copies", type=int, default=1)
    ap.add_argument("--settle", type=float, default=0)
    ap.add_argument("--smaps", action="store_true")
    ap.add_argument("--heap", action="store_true")
    ap.add_argument("--query", action="store_true")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    work = tempfile.mkdtemp(prefix="zv-restrss-")
    try:
        project = os.path.join(work, "src")
        copy_tree(a.tree, project, a.copies)
        d = Daemon(binary, work, project)

        d.start()
        took, peak, run = d.wait_done()
        if a.query:
            q = "/api/project/big/query?q=Reader&agent=bench"
            code, first = timed_get(d.port, q)
            later = sorted(timed_get(d.port, q)[1] for _ in range(20))
            print(f"first query after the run: {first:.1f} ms (status {code}); "
                  f"later ones median {later[len(later) // 2]:.1f} ms")
        d.wait_idle()
        if a.settle > 0:
            time.sleep(a.settle)
        hwm = status(d.proc.pid)["VmHWM"]
        after_run = status(d.proc.pid)
        print(f"full run: {run.get('files', '?')} files, {run.get('symbols', '?')} symbols "
              f"in {took:.1f}s ({run.get('phase')})")
        print(f"peak during the full run: {mib(max(peak, hwm))} MiB (VmHWM {mib(hwm)} MiB)")
        print(f"rest after the full run: {line(after_run)}")
        symbols = run.get("symbols")
        if (a.copies > 1 or a.settle > 0) and isinstance(symbols, int) and symbols > 0:
            print(f"rest after the full run per symbol: "
                  f"{after_run['VmRSS'] * 1024 / symbols:.0f} bytes ({a.settle:.0f} s after idle)")
        if a.heap:
            print_heap("rest after the full run", d.proc.pid, work)
        if a.smaps:
            print_smaps("rest after the full run", d.proc.pid, os.path.join(project, ".zorvane"))
        d.stop()

        d.start()
        d.wait_done()
        d.wait_idle()
        rest = status(d.proc.pid)
        print(f"rest after a restart: {line(rest)}")
        if a.heap:
            print_heap("rest after a restart", d.proc.pid, work)
        if a.smaps:
            print_smaps("rest after a restart", d.proc.pid, os.path.join(project, ".zorvane"))
        d.stop()
    finally:
        if a.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
