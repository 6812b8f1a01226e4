#!/usr/bin/env python3
"""Wall time of the hook scripts' frequent paths against the real daemon, and
the programs each one starts.

Usage: bench/hooks_bench.py [build folder] [runs]   (default: build, 200)

Starts the daemon on a machine of its own (temporary HOME, XDG_* and
ProgramData, one registered project, a free loopback port), then runs
`session-track.sh pre`, `session-track.sh post` and `edit-lock.sh acquire`
with a Claude Code hook input on standard input, RUNS times each, and prints
the median and 90th percentile in milliseconds, and the programs each starts
(strace -f -e trace=execve, beyond the bash that runs it), after two rows of
what the machine gives for nothing (an empty bash, one curl). Targets: pre and
acquire under 30 ms median, post under 5 ms.
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
program = os.path.join(repo, build, "zorvane") if not os.path.isabs(build) else os.path.join(build, "zorvane")
scripts = os.path.join(repo, "connect_assets", "scripts")
fixtures = os.path.join(repo, "tests", "fixtures", "hooks", "claude-code")

work = tempfile.mkdtemp(prefix="zv-hooks-bench-")
env = dict(os.environ)
for k in ("INVOCATION_ID", "NOTIFY_SOCKET", "ZORVANE_AGENT", "ZORVANE_PORT", "CLAUDE_PLUGIN_OPTION_PORT"):
    env.pop(k, None)
env.update(ProgramData=os.path.join(work, "programdata"), HOME=os.path.join(work, "home"),
           XDG_STATE_HOME=os.path.join(work, "home/.local/state"),
           XDG_CONFIG_HOME=os.path.join(work, "home/.config"),
           XDG_DATA_HOME=os.path.join(work, "home/.local/share"))
for d in (env["ProgramData"], env["XDG_STATE_HOME"], env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"]):
    os.makedirs(d, exist_ok=True)
root = os.path.join(work, "proj")
os.makedirs(os.path.join(root, "src"))
with open(os.path.join(root, "src", "main.go"), "w") as f:
    f.write("package main\n\nfunc main() {}\n")
state = subprocess.run([program, "where"], env=env, capture_output=True, text=True, check=True).stdout.split("\n")[0].strip()
os.makedirs(state, mode=0o700, exist_ok=True)
with open(os.path.join(state, "zorvane.projects.json"), "w") as f:
    json.dump({"projects": [{"id": "proj", "name": "proj", "path": root}]}, f)
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
with open(os.path.join(state, "zorvane.cfg"), "w") as f:
    json.dump({"port": str(port)}, f)
daemon = subprocess.Popen([program, "start"], env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def up():
    try:
        return urllib.request.urlopen("http://127.0.0.1:%d/mcp" % port, timeout=1).status == 200
    except OSError:
        return False


try:
    for _ in range(300):
        if up():
            break
        time.sleep(0.1)
    else:
        sys.exit("hooks_bench: the daemon did not start")

    def inp(name):
        with open(os.path.join(fixtures, name)) as f:
            return f.read().replace("/home/dev/proj", root).encode()

    hook_env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "HOME": env["HOME"], "CLAUDE_PROJECT_DIR": root}
    cases = [
        ("session-track.sh pre", ["session-track.sh", "pre"], inp("pre-read.json"), 30),
        ("session-track.sh post", ["session-track.sh", "post"], inp("post-read.json"), 5),
        ("edit-lock.sh acquire", ["edit-lock.sh", "acquire"], inp("pre-edit.json"), 30),
    ]
    print("%-24s %9s %9s %8s  %s" % ("path", "median ms", "p90 ms", "target", "programs started"))
    # What the machine gives for nothing: an empty bash, and one curl of the probe.
    for label, cmd in (("bash (empty script)", ["bash", "-c", ":"]),
                       ("curl GET /api/health", ["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/api/health" % port])):
        base = []
        for _ in range(max(20, runs // 4)):
            t0 = time.perf_counter()
            subprocess.run(cmd, env={"PATH": os.environ["PATH"], "HOME": env["HOME"]}, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            base.append((time.perf_counter() - t0) * 1000)
        base.sort()
        print("%-24s %9.1f %9.1f %8s  %s" % (label, statistics.median(base), base[int(len(base) * 0.9) - 1], "-", "-"))
    for label, argv, data, target in cases:
        cmd = ["bash", os.path.join(scripts, argv[0])] + argv[1:] + ["--port=%d" % port]
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            subprocess.run(cmd, input=data, env=hook_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append((time.perf_counter() - t0) * 1000)
        times.sort()
        progs = "strace missing"
        if shutil.which("strace"):
            tr = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none"] + cmd,
                                input=data, env=hook_env, capture_output=True)
            time.sleep(0.3)
            names = [l.split('"')[1].rsplit("/", 1)[-1] for l in tr.stderr.decode().splitlines()
                     if "execve(" in l and "= 0" in l and '"' in l]
            progs = " ".join(names[1:]) or "none"
        print("%-24s %9.1f %9.1f %8s  %s" % (label, statistics.median(times), times[int(len(times) * 0.9) - 1],
                                             "<%d" % target, progs))
finally:
    daemon.terminate()
    try:
        daemon.wait(10)
    except subprocess.TimeoutExpired:
        daemon.kill()
    shutil.rmtree(work, ignore_errors=True)
