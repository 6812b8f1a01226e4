#!/usr/bin/env python3
# A stand-in for the agent command-line programs (claude, codex, gemini): it
# records how it was started, then plays the actions of a script file
# (FAKE_AGENT_SCRIPT, JSON {"turns": [[action, ...], ...]}) for each turn.
# Claude Code with "--input-format stream-json" reads JSON lines (prompts and
# control responses) and stays alive until its input closes; the others, and
# Claude Code asked one plain-text question, read one prompt and exit.
import json, os, subprocess, sys, time

name = os.path.basename(sys.argv[0])
state = os.environ.get("FAKE_AGENT_DIR", ".")
script = json.load(open(os.environ["FAKE_AGENT_SCRIPT"]))
turns = script.get("turns", [[]])


def record(kind, **kw):
    kw.update(kind=kind, prog=name, pid=os.getpid())
    with open(os.path.join(state, "calls.jsonl"), "a") as f:
        f.write(json.dumps(kw) + "\n")


def out(obj):
    sys.stdout.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
    sys.stdout.flush()


def read_line():
    line = sys.stdin.readline()
    if not line:
        return None
    return json.loads(line)


hold = []


def play(actions):
    for a in actions:
        k = a.get("do")
        if k == "print":
            out(a["line"])
        elif k == "raw":
            sys.stdout.write(a["text"])
            sys.stdout.flush()
        elif k == "perm":
            out({"type": "control_request", "request_id": a["id"],
                 "request": {"subtype": "can_use_tool", "tool_name": a.get("tool", "Bash"),
                             "input": a.get("input", {"command": "ls"}),
                             "description": a.get("desc", "list files")}})
            ans = read_line()
            record("answer", line=ans)
        elif k == "wait_input":  # one JSON line read and recorded
            record("input", line=read_line())
        elif k == "waitfile":  # holds the turn open until the test lets it go
            while not os.path.exists(a["path"]):
                time.sleep(0.02)
        elif k == "mark":
            record("mark", what=a["what"])
        elif k == "sleep":
            time.sleep(a["s"])
        elif k == "hang":
            while True:
                time.sleep(1)
        elif k == "exit":
            sys.exit(a.get("code", 0))
        elif k == "stderr":
            sys.stderr.write(a.get("text", "") + "e" * a["n"])
            sys.stderr.flush()
        elif k == "bigline":
            chunk = "x" * (1 << 20)
            for _ in range(a["mb"]):
                sys.stdout.write(chunk)
            sys.stdout.write("\n")
            sys.stdout.flush()
        elif k == "children":
            grand = "import os,time\nopen(%r,'w').write(str(os.getpid()))\ntime.sleep(600)\n" % a["grand"]
            child = ("import subprocess,sys,time\nsubprocess.Popen([sys.executable,'-c',%r])\n"
                     "time.sleep(600)\n" % grand)
            p = subprocess.Popen([sys.executable, "-c", child])
            record("child", child=p.pid)
        elif k == "flood":  # prints without ever reading its input
            while True:
                sys.stdout.write(json.dumps({"type": "noise", "pad": "y" * 4000}) + "\n")
        elif k == "alloc":
            block = bytearray(a["mb"] << 20)
            for i in range(0, len(block), 4096):
                block[i] = 1
            hold.append(block)


record("start", args=sys.argv[1:], cwd=os.getcwd(), uid=os.getuid(), gid=os.getgid(),
       groups=os.getgroups(), home=os.environ.get("HOME"),
       userprofile=os.environ.get("USERPROFILE"), orch=os.environ.get("ZORVANE_ORCH"))

if name == "claude" and "--input-format" in sys.argv[1:]:
    n = 0
    while True:
        msg = read_line()
        if msg is None:
            record("eof")
            if script.get("on_eof") == "hang":
                while True:
                    time.sleep(1)
            break
        record("input", line=msg)
        if msg.get("type") != "user":
            continue
        play(turns[min(n, len(turns) - 1)])
        n += 1
else:
    prompt = sys.stdin.read()
    runs = sum(1 for l in open(os.path.join(state, "calls.jsonl")) if '"kind": "start"' in l)
    record("prompt", text=prompt)
    play(turns[min(runs - 1, len(turns) - 1)])
