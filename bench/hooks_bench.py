#!/usr/bin/env python3
"""Wall time of the hook scripts' frequent paths against the real daemon, and
the programs each one starts.

Usage: bench/hooks_bench.py [build folder] [runs]   (default: build, 200)

Starts the daemon on a machine of its own (temporary HOME, XDG_* and
ProgramData, one registered project, a free loopback port), then runs
`session-track.sh pre`, `session-track.sh post` and `edit-lock.sh acquire`
with a Claude Code hook input on standard input, RUNS times each, and prints
the median and 90th percentile in milliseconds, and the programs each starts
(strace -f -e trace=execve, beyond the bash that runs it), after the rows of
what the machine gives for nothing: an empty bash, a bash that forks once
(what a `$(...)` or a `&` costs), `curl --version` (curl's own start: it loads
about thirty shared libraries) and one curl of the probe with the scripts'
options. Targets: pre and acquire under 30 ms median, post under 5 ms.

Then the daemon's own answer times for the requests the scripts make, over
one kept-alive connection (no process start), the same pre request sent by
bash alone over /dev/tcp (a measured alternative, not what the scripts do:
a connect there has no time bound of its own), and per path what is ours
above the fixed floor (the path's median less the floor's: bash plus one
curl for pre and acquire, bash plus one fork for post).
"""

import http.client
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

    def timed(cmd, data, n, environ):
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            subprocess.run(cmd, input=data, env=environ, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append((time.perf_counter() - t0) * 1000)
        times.sort()
        return statistics.median(times), times[int(len(times) * 0.9) - 1]

    # What the machine gives for nothing: bash, one fork of it, curl's start
    # and one curl of the probe (with the options the scripts give it).
    curl_opts = ["curl", "-q", "-s", "--noproxy", "*", "-o", "/dev/null"]
    floors = {}
    for label, cmd in (("bash (empty script)", ["bash", "-c", ":"]),
                       ("bash + one fork", ["bash", "-c", ": & exit 0"]),
                       ("curl --version", ["curl", "--version"]),
                       ("curl GET /api/health", curl_opts + ["http://127.0.0.1:%d/api/health" % port])):
        floors[label] = timed(cmd, b"", max(40, runs // 2), {"PATH": os.environ["PATH"], "HOME": env["HOME"]})
        print("%-24s %9.1f %9.1f %8s  %s" % ((label,) + floors[label] + ("-", "-")))
    medians = {}
    for label, argv, data, target in cases:
        cmd = ["bash", os.path.join(scripts, argv[0])] + argv[1:] + ["--port=%d" % port]
        med, p90 = timed(cmd, data, runs, hook_env)
        medians[label] = med
        progs = "strace missing"
        if shutil.which("strace"):
            tr = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none"] + cmd,
                                input=data, env=hook_env, capture_output=True)
            time.sleep(0.3)
            names = [l.split('"')[1].rsplit("/", 1)[-1] for l in tr.stderr.decode().splitlines()
                     if "execve(" in l and "= 0" in l and '"' in l]
            progs = " ".join(names[1:]) or "none"
        print("%-24s %9.1f %9.1f %8s  %s" % (label, med, p90, "<%d" % target, progs))

    # The daemon's answer to each request, over one kept-alive connection.
    pre_in, edit_in = inp("pre-read.json"), inp("pre-edit.json")
    sid = json.loads(edit_in)["session_id"]
    lock_body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "code_lock", "arguments": {
            "root": root, "op": "acquire", "path": json.loads(edit_in)["tool_input"]["file_path"],
            "zv_budget_ms": 1200, "agent": "session-" + sid[:12], "zv_session": sid,
            "zv_agent": "claude-code"}}}).encode()
    hook_headers = {"Content-Type": "application/json", "X-Zorvane-Root": root,
                    "X-Zorvane-Agent-Type": "claude-code"}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    print()
    print("%-40s %9s %9s" % ("daemon answer (kept-alive connection)", "median ms", "p90 ms"))
    for label, method, path, body, headers in (
            ("GET /api/health", "GET", "/api/health", None, {}),
            ("POST /hook pre", "POST", "/hook", pre_in, dict(hook_headers, **{"X-Zorvane-Event": "pre"})),
            ("POST /hook post", "POST", "/hook", inp("post-read.json"),
             dict(hook_headers, **{"X-Zorvane-Event": "post"})),
            ("POST /mcp code_lock acquire", "POST", "/mcp", lock_body,
             {"Content-Type": "application/json", "Accept": "application/json"})):
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            conn.request(method, path, body=body, headers=headers)
            conn.getresponse().read()
            times.append((time.perf_counter() - t0) * 1000)
        times.sort()
        print("%-40s %9.2f %9.2f" % (label, statistics.median(times), times[int(len(times) * 0.9) - 1]))
    conn.close()

    # The pre request sent by bash alone (no curl), for comparison only.
    devtcp = r"""
IFS= read -r -d "" in
LC_ALL=C n=${#in}
exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 0
printf 'POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Zorvane-Root: %s\r\nX-Zorvane-Event: pre\r\nX-Zorvane-Agent-Type: claude-code\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' "$2" "$n" "$in" >&3
IFS= read -r -t 1.5 -d '' -u 3 out
exit 0
"""
    med, p90 = timed(["bash", "-c", devtcp, "devtcp", str(port), root], pre_in, runs, hook_env)
    print()
    print("%-40s %9.1f %9.1f" % ("pre over bash /dev/tcp (no curl)", med, p90))

    # What is ours above the fixed floor of each path.
    bash_floor, curl_floor, fork_floor = (floors[k][0] for k in (
        "bash (empty script)", "curl GET /api/health", "bash + one fork"))
    print()
    print("%-24s %9s %12s  %s" % ("path", "median ms", "floor ms", "ours above the floor ms"))
    for label, floor in (("session-track.sh pre", bash_floor + curl_floor),
                         ("session-track.sh post", fork_floor),
                         ("edit-lock.sh acquire", bash_floor + curl_floor)):
        print("%-24s %9.1f %12.1f  %.1f" % (label, medians[label], floor, medians[label] - floor))
finally:
    daemon.terminate()
    try:
        daemon.wait(10)
    except subprocess.TimeoutExpired:
        daemon.kill()
    shutil.rmtree(work, ignore_errors=True)
