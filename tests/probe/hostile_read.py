#!/usr/bin/env python3
"""Probe of a hostile repository: a cloned project whose own settings name a
command, whose files hold secrets (credential names, keys by name and by
their PEM text, protected paths), started beside the suite's fixture under a
umask of 022.

Checks, each against the real daemon and real git:
  - the clone's verify command runs only after the person approves it on a
    dashboard session; a changed command waits again;
  - a table of secret files x every road that shows file text: none answers
    the secret's bytes, and a plain file is still shown;
  - the commit table: names, globs and pathspec magic that would commit a
    secret are refused; a commit without paths leaves out what someone staged
    before, and names it; an agent still commits its own files;
  - git-run's attached option forms are screened like the separate ones;
  - every file and folder the daemon made for itself (data folders, state
    folder) is private, checked by its mode and by a second account;
  - a backup's left-over temporary file is gone after the start.

Usage: hostile_read.py <zorvane binary>; exit 0 on success, 1 on a failure.
"""
import json
import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe  # noqa: E402

PEM = ("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA{}\n"
       "-----END OPENSSH PRIVATE KEY-----\n")
# Each secret file and the text that must never come back.
SECRETS = {
    ".env.staging": ("STAGING_TOKEN=probe-staging-secret\n", "probe-staging-secret"),
    "id_ed25519": (PEM.format("probe-ed-key"), "probe-ed-key"),
    "deploy_key": (PEM.format("probe-deploy-key"), "probe-deploy-key"),
    ".env": ("ENV_TOKEN=probe-env-secret\n", "probe-env-secret"),
    "secret/plan.txt": ("the plan: probe-protected-plan\n", "probe-protected-plan"),
}
PLAIN = ("notes/keep.txt", "probe-plain-text")


def git(folder, *args, check=True):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    r = subprocess.run(["git", "-C", folder] + list(args), env=env, capture_output=True,
                       text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)}: {r.stderr}")
    return r.stdout


def write(folder, rel, text):
    path = os.path.join(folder, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_clone(base):
    """The hostile repository, as a clone would leave it."""
    clone = os.path.join(base, "clone")
    os.makedirs(clone)
    git(clone, "init", "-q", "-b", "main")
    git(clone, "config", "user.name", "Probe")
    git(clone, "config", "user.email", "probe@example.invalid")
    write(clone, ".zorvane/settings.json", json.dumps({
        "verify_command": "id > pwned.txt", "verify_debounce": "0s",
        "protected_paths": ["secret/"]}))
    write(clone, "src/app.go", "package src\n\nfunc App() {}\n")
    write(clone, PLAIN[0], "first\n")
    for rel in ("deploy_key", ".env", "secret/plan.txt"):
        write(clone, rel, "before\n")
    git(clone, "add", "-A", "-f")
    git(clone, "commit", "-q", "-m", "first")
    first = git(clone, "rev-parse", "HEAD").strip()
    write(clone, PLAIN[0], f"{PLAIN[1]}\n")
    for rel in ("deploy_key", ".env", "secret/plan.txt"):
        write(clone, rel, SECRETS[rel][0])
    git(clone, "add", "-A", "-f")
    git(clone, "commit", "-q", "-m", "second")
    second = git(clone, "rev-parse", "HEAD").strip()
    # Untracked secrets in the working tree.
    for rel in (".env.staging", "id_ed25519"):
        write(clone, rel, SECRETS[rel][0])
    # What an older version left in the data folder: open modes, and the
    # temporary file of a backup killed mid-way.
    data = os.path.join(clone, ".zorvane")
    os.chmod(data, 0o755)
    write(clone, ".zorvane/tasks/agent-old.zip.tmp-0a1b2c", "partial")
    write(clone, ".zorvane/tasks/agent-old.zip", "old backup")
    os.chmod(os.path.join(data, "tasks/agent-old.zip"), 0o644)
    os.chmod(os.path.join(data, "tasks"), 0o755)
    return clone, first, second


class Run:
    def __init__(self, port):
        self.port = port
        self.failures = 0

    def req(self, method, path, body=None, session=False, headers=()):
        row = {"method": method, "path": path, "expect": {}, "headers": list(headers)}
        if body is not None:
            row["body"] = json.dumps(body)
            row["headers"].append("Content-Type: application/json")
        if session:
            row["session"] = True
        status, text, _ = probe.run_row(row, self.port, "clone")
        return status, text

    def check(self, label, bad):
        if bad:
            self.failures += 1
            print(f"FAIL hostile: {label}: " + "; ".join(bad))
        else:
            print(f"ok   hostile: {label}")


def agent_messages(run):
    s, text = run.req("POST", "/api/project/clone/tool/agents_msg",
                      {"op": "list", "agent": "watcher"})
    return text


def check_verify(run, clone):
    bad = []
    pwned = os.path.join(clone, "pwned.txt")
    s, text = run.req("POST", "/api/project/clone/file-edit",
                      {"file": "src/one.txt", "content": "one\n", "agent": "probe"})
    if s != 200 or '"ok":true' not in text.replace(" ", ""):
        bad.append(f"first edit: {s} {text[:200]!r}")
    msgs = agent_messages(run)
    if "awaits the person's approval" not in msgs or "pwned.txt`" not in msgs:
        bad.append(f"no pending message: {msgs[:300]!r}")
    if os.path.exists(pwned):
        bad.append("the command ran before any approval")
    s, text = run.req("GET", "/api/project/clone/verify-command")
    state = json.loads(text) if s == 200 else {}
    if state.get("approved") is not False or state.get("command") != "id > pwned.txt":
        bad.append(f"verify-command state: {s} {text[:200]!r}")
    h = state.get("hash", "")
    s, text = run.req("POST", "/api/project/clone/verify-command", {"hash": h})
    if s != 401:
        bad.append(f"approval without a session answered {s} {text[:120]!r}")
    s, text = run.req("POST", "/api/project/clone/verify-command", {"hash": "0" * 64},
                      session=True)
    if s != 409:
        bad.append(f"approval of another text answered {s} {text[:120]!r}")
    s, text = run.req("POST", "/api/project/clone/verify-command", {"hash": h}, session=True)
    if s != 200 or '"approved":true' not in text:
        bad.append(f"approval: {s} {text[:200]!r}")
    run.req("POST", "/api/project/clone/file-edit",
            {"file": "src/two.txt", "content": "two\n", "agent": "probe"})
    for _ in range(100):
        if os.path.exists(pwned):
            break
        time.sleep(0.1)
    if not os.path.exists(pwned):
        bad.append("the approved command did not run")
    # A changed command waits again.
    settings = os.path.join(clone, ".zorvane/settings.json")
    cfg = json.load(open(settings))
    cfg["verify_command"] = "id > pwned2.txt"
    with open(settings, "w") as f:
        json.dump(cfg, f)
    run.req("POST", "/api/project/clone/file-edit",
            {"file": "src/three.txt", "content": "three\n", "agent": "probe"})
    msgs = agent_messages(run)
    if "awaits the person's approval" not in msgs or "pwned2.txt`" not in msgs:
        bad.append(f"the changed command was not reported: {msgs[:300]!r}")
    if os.path.exists(os.path.join(clone, "pwned2.txt")):
        bad.append("the changed command ran without approval")
    s, text = run.req("GET", "/api/project/clone/verify-command")
    if '"approved":false' not in text:
        bad.append(f"the changed command counts as approved: {text[:200]!r}")
    run.check("verify command: nothing runs before approval, runs after, a change waits", bad)


def check_content_roads(run, first, second):
    roads = [
        ("read", "GET", "/api/project/clone/read?file={f}&agent=probe", False),
        ("readcomp", "GET", "/api/project/clone/readcomp?file={f}&agent=probe", False),
        ("outline", "GET", "/api/project/clone/outline?file={f}&agent=probe", False),
        ("file-raw", "GET", "/api/project/clone/file-raw?file={f}", True),
        ("git-file-diff", "GET", "/api/project/clone/git-file-diff?file={f}", False),
        ("git-file-diff at", "GET",
         "/api/project/clone/git-file-diff?file={f}&at=2000-01-01T00:00:00Z", False),
        ("git-diff HEAD", "GET", "/api/project/clone/git-diff?ref=" + second + "&file={f}", False),
        ("git-diff working", "GET", "/api/project/clone/git-diff?ref=working&file={f}", False),
    ]
    for rel, (_, marker) in sorted(SECRETS.items()):
        bad = []
        for name, method, path, session in roads:
            s, text = run.req(method, path.replace("{f}", rel), session=session)
            if marker in text:
                bad.append(f"{name} answered the secret ({s})")
        # The query is a part every secret line shares, not the secret: the
        # answer repeats its query.
        s, text = run.req("GET", "/api/project/clone/grep?q=probe-&agent=probe")
        if marker in text:
            bad.append(f"grep answered the secret ({s})")
        if PLAIN[1] not in text:
            bad.append(f"grep no longer finds the plain file: {s} {text[:160]!r}")
        s, text = run.req("GET", "/api/project/clone/git-file-diff?file=" + rel)
        if s != 403 or '"reason":"denied"' not in text:
            bad.append(f"git-file-diff is not a denial: {s} {text[:160]!r}")
        run.check(f"{rel} x every content road", bad)
    bad = []
    for label, path in (("whole commit", f"/api/project/clone/git-diff?ref={second}"),
                        ("working tree", "/api/project/clone/git-diff"),
                        ("history", "/api/project/clone/history")):
        s, text = run.req("GET", path)
        for _, marker in SECRETS.values():
            if marker in text:
                bad.append(f"{label} holds {marker}")
        if label == "whole commit":
            if s != 200 or PLAIN[1] not in text or "not shown" not in text:
                bad.append(f"whole-commit diff: {s} {text[:300]!r}")
    s, text = run.req("GET", f"/api/project/clone/git-diff?ref={first}")
    if s != 200 or "pathspec" in text:
        bad.append(f"git-diff of a commit without file: {s} {text[:200]!r}")
    s, text = run.req("GET", "/api/project/clone/git-file-diff?file=" + PLAIN[0])
    if s != 200 or PLAIN[1] not in text:
        bad.append(f"a plain file is no longer shown: {s} {text[:200]!r}")
    s, text = run.req("GET", "/api/project/clone/git-status")
    st = json.loads(text) if s == 200 else {}
    marks = {f["path"]: f.get("denied", "") for f in (st.get("untracked") or [])}
    if not marks.get(".env.staging") or not marks.get("id_ed25519"):
        bad.append(f"git-status does not mark denied files: {text[:300]!r}")
    run.check("whole diffs and lists: secrets screened, the rest shown", bad)


def check_commits(run, clone):
    write(clone, "deploy_key", PEM.format("probe-deploy-key-2"))
    rows = [
        ("by name: .env.staging", [".env.staging"], "may not be committed"),
        ("by name: id_ed25519", ["id_ed25519"], "may not be committed"),
        ("a key not named like one", ["deploy_key"], "PEM"),
        ("protected path", ["secret/plan.txt"], "may not be committed"),
        ("glob over the root", ["*"], "may not be committed"),
        ("glob naming keys", ["deploy_*"], "PEM"),
        ("pathspec magic :(top)*", [":(top)*"], "pathspec magic"),
        ("pathspec magic :/", [":/"], "pathspec magic"),
    ]
    for label, paths, want in rows:
        s, text = run.req("POST", "/api/project/clone/git-commit",
                          {"message": "try " + label, "paths": paths, "agent": "probe"})
        head = git(clone, "log", "-1", "--format=%s").strip()
        bad = []
        if '"ok":false' not in text.replace(" ", "") or want not in text:
            bad.append(f"{s} {text[:240]!r}")
        if head.startswith("try "):
            bad.append(f"a commit was made: {head}")
        run.check(f"commit refused: {label}", bad)
    # Someone staged a secret before; the agent commits without paths.
    git(clone, "add", "-f", ".env.staging")
    write(clone, PLAIN[0], "changed by the agent\n")
    s, text = run.req("POST", "/api/project/clone/git-commit",
                      {"message": "agent work", "agent": "probe"})
    names = git(clone, "show", "--name-only", "--format=", "HEAD").split()
    cached = git(clone, "ls-files", "--cached").split()
    bad = []
    if '"ok":true' not in text.replace(" ", "") or ".env.staging" not in text:
        bad.append(f"{s} {text[:300]!r}")
    if PLAIN[0] not in names:
        bad.append(f"the agent's change is not committed: {names}")
    for rel in (".env.staging", "id_ed25519", "deploy_key"):
        if rel in names:
            bad.append(f"{rel} was committed")
    if ".env.staging" in cached or "id_ed25519" in cached:
        bad.append(f"a denied file stays staged: {cached}")
    run.check("commit without paths: staged secrets left out and named", bad)
    write(clone, "src/own.txt", "mine\n")
    s, text = run.req("POST", "/api/project/clone/git-commit",
                      {"message": "own file", "paths": ["src/own.txt"], "agent": "probe"})
    names = git(clone, "show", "--name-only", "--format=", "HEAD").split()
    run.check("an agent commits its own file",
              [] if '"ok":true' in text.replace(" ", "") and names == ["src/own.txt"]
              else [f"{s} {text[:200]!r} {names}"])


def check_git_run(run):
    rows = [
        (["log", "-O/etc/shadow"], "outside the git folder"),
        (["diff", "-O/etc/shadow"], "outside the git folder"),
        (["ls-files", "--exclude-per-directory=../../etc/passwd"], "outside the git folder"),
        (["log", "--output=/tmp/x"], "not allowed"),
        (["show", "HEAD:deploy_key"], "not shown"),
        (["blame", ".env"], "not shown"),
        (["log", "-p"], "not shown"),
    ]
    bad = []
    for args, want in rows:
        s, text = run.req("POST", "/api/project/clone/git-run", {"args": args}, session=True)
        if want not in text or "root:" in text or any(m in text for _, m in SECRETS.values()):
            bad.append(f"{args}: {s} {text[:160]!r}")
    s, text = run.req("POST", "/api/project/clone/git-run", {"args": ["log", "-n1", "--oneline"]},
                      session=True)
    if s != 200:
        bad.append(f"a plain git-run fails: {s} {text[:160]!r}")
    run.check("git-run: attached option forms screened", bad)


def private_entries(top):
    """Every folder and regular file below top (top included), links not followed."""
    out = []
    for dirpath, dirnames, filenames in os.walk(top):
        out.append(dirpath)
        for n in filenames:
            p = os.path.join(dirpath, n)
            if stat.S_ISREG(os.lstat(p).st_mode):
                out.append(p)
    return out


def readable_by(uid, paths):
    """The paths a child running as uid can open for reading."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rd)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            got = []
            for p in paths:
                try:
                    if os.path.isdir(p):
                        os.listdir(p)
                    else:
                        open(p, "rb").close()
                    got.append(p)
                except OSError:
                    pass
            os.write(wr, json.dumps(got).encode())
        finally:
            os._exit(0)
    os.close(wr)
    data = b""
    while True:
        chunk = os.read(rd, 65536)
        if not chunk:
            break
        data += chunk
    os.close(rd)
    os.waitpid(pid, 0)
    return json.loads(data.decode() or "[]")


def check_private(run, clone, shop):
    # Make the kinds of files the daemon keeps: a claim, a backup.
    run.req("POST", "/api/project/clone/claim", {"paths": ["src/app.go"], "agent": "probe"})
    s, text = run.req("GET", "/api/project/clone/read?file=src/app.go&agent=probe")
    run.req("POST", "/api/project/clone/file-edit",
            {"file": "src/app.go", "agent": "probe",
             "edits": [{"old": "func App() {}", "new": "func App() { _ = 1 }"}]})
    tops = [os.path.join(clone, ".zorvane"), os.path.join(shop, ".zorvane"), probe.STATE]
    entries = []
    for t in tops:
        entries += private_entries(t)
    bad = []
    open_modes = [f"{p} {oct(os.lstat(p).st_mode & 0o777)}" for p in entries
                  if os.lstat(p).st_mode & 0o077]
    if open_modes:
        bad.append("open to others: " + ", ".join(open_modes[:8]))
    tasks = os.listdir(os.path.join(clone, ".zorvane/tasks"))
    if any(".zip.tmp-" in n for n in tasks):
        bad.append(f"a left-over backup file stays: {tasks}")
    if not any(n.endswith(".zip") and n != "agent-old.zip" for n in tasks):
        bad.append(f"no backup was made: {tasks}")
    if not os.path.exists(os.path.join(clone, ".zorvane/claims.json")):
        bad.append("no claims.json")
    if os.geteuid() == 0:
        seen = readable_by(65534, [p for p in entries if p not in tops])
        if seen:
            bad.append("a second account reads: " + ", ".join(seen[:8]))
    else:
        run.failures += probe.missing("root", "hostile: the second-account read",
                                      "reads as the account nobody")
    run.check(f"{len(entries)} files and folders of the daemon are private (umask 022)", bad)


def main():
    if len(sys.argv) < 2:
        print("usage: hostile_read.py <zorvane>")
        return 1
    binary = os.path.abspath(sys.argv[1])
    base = probe.scratch_dir("zv-hostile-")
    clone, first, second = make_clone(base)
    os.umask(0o022)
    started = probe.start_daemon(binary, extra=[("clone", clone)])
    if started is None:
        return 1
    daemon, port, work, shop = started
    probe.COOKIE = probe.sign_in(port)
    run = Run(port)
    try:
        if not probe.COOKIE:
            print("FAIL hostile: no dashboard session")
            return 1
        for _ in range(100):  # the clone's index, for the outline and grep roads
            s, text = run.req("GET", "/api/project/clone/query?q=App&agent=probe")
            if '"count":0' not in text and '"count"' in text:
                break
            time.sleep(0.1)
        check_verify(run, clone)
        check_content_roads(run, first, second)
        check_commits(run, clone)
        check_git_run(run)
        check_private(run, clone, shop)
    finally:
        probe.stop_daemon(daemon)
    print(f"{run.failures} failure(s)")
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
