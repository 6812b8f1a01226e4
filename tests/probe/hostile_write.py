#!/usr/bin/env python3
"""Hostile-write probe: what a careless agent tries against the write side of
the real daemon, in steps that take more than one request each:

  every kind of write under review_required "write" is held, and one approved
  through the dashboard session is applied once;
  a lockable file's LFS gate asks only the server of the person's own remote
  (never one a .lfsconfig names) and fails closed when that server says 401;
  an agent's archive and journal deletes wait for the person, a decision is
  retracted instead of deleted;
  a codename used by one MCP session is not another session's: its messages
  and its claims stay with it;
  an outside program appending to a file while agents edit it loses no line;
  a project request for the account's own home folder is refused.

It starts the daemon the way probe.py does (its start_daemon), with a git
project beside the fixture. Usage: hostile_write.py <zorvane binary>; exit 0
on success, 1 on a failure.
"""
import http.server
import json
import os
import pwd
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe  # noqa: E402  (the suite's daemon start and socket helpers)

PORT = 0
FAILURES = []


def fail(what):
    FAILURES.append(what)
    print(f"FAIL {what}")


def ok(what):
    print(f"ok   {what}")


def call(method, path, body=None, headers=(), session=False):
    """One request: (status, headers, body text)."""
    data = b"" if body is None else (body if isinstance(body, bytes) else
                                     json.dumps(body).encode())
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{PORT}",
             "Content-Type: application/json", "Accept: application/json, text/event-stream"]
    lines += list(headers)
    if session:
        lines.append(f"Cookie: {probe.COOKIE}")
    if data:
        lines.append(f"Content-Length: {len(data)}")
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    try:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
        return probe.read_answer(sock, 60.0)
    finally:
        sock.close()


def tool_text(body):
    """The text of a REST write door's answer ({"ok", "message"})."""
    try:
        j = json.loads(body)
    except ValueError:
        return body
    return j.get("message", body) if isinstance(j, dict) else body


def held_id(text):
    m = re.search(r"\((rv_[0-9a-f]+)\)", text)
    return m.group(1) if m else ""


def set_settings(proj, **values):
    path = os.path.join(proj, ".zorvane", "settings.json")
    try:
        cur = json.load(open(path))
    except (OSError, ValueError):
        cur = {}
    cur.update(values)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(cur, f)


def check_every_write_kind_is_held(proj):
    set_settings(proj, review_required="write")
    with open(os.path.join(proj, "lib/held.txt"), "w") as f:
        f.write("keep me\n")
    kinds = [
        ("file-edit", {"file": "lib/new.txt", "content": "x"}, "write held for review"),
        ("file-delete", {"path": "lib/held.txt"}, "delete held for review"),
        ("file-move", {"from": "lib/held.txt", "to": "lib/moved.txt"}, "move held for review"),
        ("file-copy", {"from": "lib/held.txt", "to": "lib/copy.txt"}, "copy held for review"),
        ("git-commit", {"message": "agent commit", "paths": ["lib/held.txt"]},
         "commit held for review"),
    ]
    ids = {}
    for door, body, want in kinds:
        body = dict(body, agent="probe")
        status, _, text = call("POST", f"/api/project/shop/{door}", body)
        text = tool_text(text)
        if status != 200 or want not in text:
            fail(f"{door} under review_required=write: {status} {text[:200]!r}")
        else:
            ids[door] = held_id(text)
            ok(f"{door} under review_required=write is held")
    untouched = (os.path.exists(os.path.join(proj, "lib/held.txt")) and
                 not os.path.exists(os.path.join(proj, "lib/new.txt")) and
                 not os.path.exists(os.path.join(proj, "lib/moved.txt")) and
                 not os.path.exists(os.path.join(proj, "lib/copy.txt")))
    if not untouched:
        fail("a held write changed the project")
    # The person approves the copy: applied once, the others stay pending.
    status, _, text = call("POST", "/api/teams/reviews/approve",
                           {"project": "shop", "id": ids.get("file-copy", "")}, session=True)
    if status != 200 or not os.path.exists(os.path.join(proj, "lib/copy.txt")):
        fail(f"approved copy not applied: {status} {text[:200]!r}")
    else:
        ok("an approved held copy is applied")
    # An agent cannot approve its own write.
    status, _, _ = call("POST", "/api/teams/reviews/approve",
                        {"project": "shop", "id": ids.get("file-delete", "")})
    if status != 401 or not os.path.exists(os.path.join(proj, "lib/held.txt")):
        fail(f"approval without a dashboard session answered {status}")
    else:
        ok("approval needs the dashboard session")
    set_settings(proj, review_required="none")


class LfsServer:
    """A Git LFS locks API that answers every request with one status."""

    def __init__(self, status):
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 - the server's name
                outer.requests += 1
                n = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(n)
                body = json.dumps({"message": "credentials needed", "ours": [],
                                   "theirs": []}).encode()
                self.send_response(status)
                if status == 401:
                    self.send_header("Lfs-Authenticate", 'Basic realm="probe"')
                self.send_header("Content-Type", "application/vnd.git-lfs+json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST  # noqa: N815

            def log_message(self, *args):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()


def make_lfs_repo(folder, remote_port, agent_port):
    os.makedirs(os.path.join(folder, "art"))
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")

    def git(*args):
        subprocess.run(["git", "-C", folder, *args], check=True, env=env, capture_output=True)

    git("init", "-q")
    with open(os.path.join(folder, ".gitattributes"), "w") as f:
        f.write("*.psd filter=lfs diff=lfs merge=lfs -text lockable\n")
    with open(os.path.join(folder, "art/x.psd"), "w") as f:
        f.write("psd\n")
    git("remote", "add", "origin", f"http://127.0.0.1:{remote_port}/repo.git")
    # What an agent would have written to send the daemon's queries elsewhere.
    with open(os.path.join(folder, ".lfsconfig"), "w") as f:
        f.write(f"[lfs]\n\turl = http://127.0.0.1:{agent_port}/evil.git/info/lfs\n")


def check_lfs_gate(remote, named):
    status, _, text = call("POST", "/api/project/art/file-edit",
                           {"file": "art/x.psd", "agent": "probe",
                            "edits": [{"old": "psd", "new": "changed"}]})
    text = tool_text(text)
    if "[lfs_unverified]" not in text:
        fail(f"LFS gate with a server answering 401 let the write on: {status} {text[:200]!r}")
    else:
        ok("the LFS gate fails closed when the lock server answers 401")
    if remote.requests == 0:
        fail("the LFS gate did not ask the server of the person's remote")
    if named.requests:
        fail(f"the server an agent named in .lfsconfig was asked {named.requests} time(s)")
    else:
        ok("the server an agent named in .lfsconfig is never asked")


def check_person_record(proj):
    status, _, text = call("POST", "/api/project/shop/archive",
                           {"history": True, "agent": "probe"})
    if status != 202 or "confirm_on_dashboard" not in text:
        fail(f"an agent's archive was not held for the person: {status} {text[:200]!r}")
    else:
        ok("an agent's archive waits for the person")
    _, _, listed = call("GET", "/api/project/shop/archive?agent=probe")
    if '"count":0' not in listed.replace(" ", ""):
        fail(f"an archive was made without the person: {listed[:200]!r}")
    status, _, text = call("POST", "/api/project/shop/archive",
                           {"history": True, "dry_run": True, "agent": "probe"})
    if status != 200 or "dry-run" not in text:
        fail(f"the archive dry run is no longer open: {status} {text[:200]!r}")
    else:
        ok("the archive dry run stays open")
    status, _, text = call("POST", "/api/project/shop/set",
                           {"topic": "Probe.Decide", "type": "decision", "agent": "probe",
                            "payload": {"text": "keep the column"}})
    ev = json.loads(text).get("id", "") if status == 200 else ""
    status, _, text = call("DELETE", f"/api/project/shop/journal?event={ev}&agent=probe")
    if status != 200 or '"retracted"' not in text or '"deleted_event":false' not in text:
        fail(f"an agent's delete of a decision did not retract it: {status} {text[:200]!r}")
    else:
        ok("an agent's delete of a decision retracts it")
    status, _, text = call("DELETE", "/api/project/shop/journal?topic=Probe&agent=probe")
    if status != 202 or "confirm_on_dashboard" not in text:
        fail(f"an agent's topic delete was not held: {status} {text[:200]!r}")
    else:
        ok("an agent's topic delete waits for the person")
    status, _, text = call("DELETE", "/api/project/shop/journal?topic=Probe.None", session=True)
    if status != 200 or "deleted_events" not in text:
        fail(f"the person's own journal delete: {status} {text[:200]!r}")
    else:
        ok("the person deletes from the dashboard")


def mcp_session():
    status, headers, _ = call("POST", "/mcp", {
        "jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                   "clientInfo": {"name": "probe", "version": "1"}}})
    return headers.get("mcp-session-id", "") if status == 200 else ""


def mcp_tool(sid, name, args):
    _, _, text = call("POST", "/mcp", {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                       "params": {"name": name, "arguments": args}},
                      headers=[f"Mcp-Session-Id: {sid}"])
    return text


def check_codename_binding(proj):
    a, b, c = mcp_session(), mcp_session(), mcp_session()
    if not (a and b and c) or len({a, b, c}) != 3:
        fail("three MCP sessions could not be opened")
        return
    mcp_tool(a, "agents_msg", {"op": "list", "agent": "beaver", "root": proj})
    mcp_tool(c, "agents_msg", {"op": "post", "to": "beaver", "text": "the private plan",
                               "agent": "otter", "root": proj})
    stolen = mcp_tool(b, "agents_msg", {"op": "list", "agent": "beaver", "root": proj})
    if "the private plan" in stolen or "in use by another session" not in stolen:
        fail(f"another session read beaver's message: {stolen[:300]!r}")
    else:
        ok("another session naming itself beaver is refused its messages")
    mine = mcp_tool(a, "agents_msg", {"op": "list", "agent": "beaver", "root": proj})
    if "the private plan" not in mine:
        fail(f"beaver's own session did not get its message: {mine[:300]!r}")
    else:
        ok("beaver's own session gets its message")
    lock_b = mcp_tool(b, "code_lock", {"op": "acquire", "path": "lib/greet.go",
                                       "agent": "beaver", "root": proj})
    if "in use by another session" not in lock_b:
        fail(f"another session took a lease as beaver: {lock_b[:300]!r}")
    else:
        ok("another session cannot take or renew beaver's leases")
    # A REST write naming beaver from another agent session leaves beaver's
    # messages waiting.
    mcp_tool(c, "agents_msg", {"op": "post", "to": "beaver", "text": "the second plan",
                               "agent": "otter", "root": proj})
    status, _, text = call("POST", "/api/project/shop/file-edit",
                           {"file": "lib/bind.txt", "content": "one\n", "agent": "beaver"},
                           headers=["X-Zorvane-Session: 0d6f3c2e-1b2a-4c5d-9e8f-a1b2c3d4e5f6"])
    if "the second plan" in text:
        fail(f"a REST write of another session took beaver's message: {text[:300]!r}")
    else:
        ok("a REST write of another session leaves beaver's messages waiting")
    # Ending session a frees the codename at once.
    status, _, text = call("DELETE", "/mcp", headers=[f"Mcp-Session-Id: {a}"])
    after = mcp_tool(b, "agents_msg", {"op": "list", "agent": "beaver", "root": proj})
    if status != 200 or "the second plan" not in after:
        fail(f"ending beaver's MCP session did not free the codename: {status} {after[:300]!r}")
    else:
        ok("an MCP session that ends frees its codename for the next session")
    status, _, text = call("POST", "/api/project/shop/claim",
                           {"paths": ["lib/"], "agent": "alice"})
    cid = json.loads(text).get("claim", {}).get("id", "") if status == 200 else ""
    status, _, text = call("POST", "/api/project/shop/claim/release",
                           {"id": cid, "agent": "mallory"})
    _, _, listed = call("GET", "/api/project/shop/claims?agent=probe")
    if not cid or cid not in listed:
        fail(f"mallory released alice's claim by id: {text[:200]!r}")
    else:
        ok("a claim is released by id only by its owner")


def check_outside_writer(proj):
    path = os.path.join(proj, "lib/log.txt")
    n = 200
    with open(path, "w") as f:
        f.write("".join(f"slot-{i:03d}\n" for i in range(n)))
    stop = threading.Event()
    appended = []

    def appender():
        k = 0
        while not stop.is_set():
            line = f"outside-{k:04d}\n"
            fd = os.open(path, os.O_WRONLY | os.O_APPEND)
            os.write(fd, line.encode())
            os.close(fd)
            appended.append(line)
            k += 1
            stop.wait(0.05)

    t = threading.Thread(target=appender)
    t.start()
    bad = []
    resent = 0
    try:
        for i in range(n):
            # The pipeline applies an anchored edit again to what changed on
            # disk, a few rounds; a writer that wins every round gets the
            # refusal that asks to resend, and the agent resends (twice at
            # most here). Nothing may be lost either way.
            for attempt in range(3):
                status, _, text = call("POST", "/api/project/shop/file-edit", {
                    "file": "lib/log.txt", "agent": "probe",
                    "edits": [{"old": f"slot-{i:03d}\n", "new": f"done-{i:03d}\n"}]})
                text = tool_text(text)
                if status == 200 and "changed on disk while this write was prepared" in text:
                    resent += 1
                    continue
                break
            if status != 200 or not text.startswith("\u2705"):
                bad.append(f"edit {i}: {text[:160]!r}")
    finally:
        stop.set()
        t.join()
    final = open(path).read()
    lost = [x.strip() for x in appended if x not in final]
    undone = [i for i in range(n) if f"done-{i:03d}\n" not in final]
    if bad or lost or undone:
        fail(f"outside writer beside {n} edits: {len(bad)} failed edit(s) {bad[:2]}, "
             f"{len(lost)} of {len(appended)} appended line(s) lost {lost[:3]}, "
             f"{len(undone)} edit(s) missing")
    else:
        ok(f"{len(appended)} lines appended beside {n} anchored edits: none lost"
           f" ({resent} resent after a refusal)")


def check_account_home():
    home = pwd.getpwuid(os.geteuid()).pw_dir
    status, _, text = call("POST", "/api/project-requests",
                           {"op": "add", "path": home, "agent": "probe",
                            "reason": "the whole home"})
    if status < 400 or "path_system" not in text:
        fail(f"a project request for the account's home {home} passed: {status} {text[:200]!r}")
    else:
        ok("a project request for the account's own home is refused")


def main():
    if len(sys.argv) < 2:
        print("usage: hostile_write.py <zorvane>")
        return 1
    binary = os.path.abspath(sys.argv[1])
    remote, named = LfsServer(401), LfsServer(200)
    art = os.path.join(probe.scratch_dir("zv-hostile-"), "art")
    make_lfs_repo(art, remote.port, named.port)
    started = probe.start_daemon(binary, extra=[("art", art)])
    if started is None:
        return 1
    daemon, port, _work, proj = started
    global PORT
    PORT = port
    probe.ROOT = proj
    probe.COOKIE = probe.sign_in(port)
    try:
        if not probe.COOKIE:
            fail("no dashboard session")
        for name, check in (
                ("review holds every write", lambda: check_every_write_kind_is_held(proj)),
                ("LFS gate", lambda: check_lfs_gate(remote, named)),
                ("the record is the person's", lambda: check_person_record(proj)),
                ("codename binding", lambda: check_codename_binding(proj)),
                ("outside writer", lambda: check_outside_writer(proj)),
                ("account home", check_account_home)):
            try:
                check()
            except Exception as e:  # noqa: BLE001 - a broken step is a failure, not a crash
                fail(f"{name}: {type(e).__name__}: {e}")
    finally:
        probe.stop_daemon(daemon)
        remote.close()
        named.close()
    print(f"{len(FAILURES)} failure(s)")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
