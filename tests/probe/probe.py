#!/usr/bin/env python3
"""Probe suite: starts the built daemon on a free port with a state folder of
its own and replays every row of the tables in tables/*.json against it over
raw sockets, asserting the status and a part of the answer text.

A table file is a JSON list of rows:
  name     what the row tries
  raw      the exact bytes to send ({host} is replaced by 127.0.0.1:<port>,
           {project} by the fixture project's id); or
  method, path, headers (list of "Name: value"), body, body_repeat (the body
           repeated that many times), body_pad ({"at": marker, "text": t,
           "times": n}: the marker in the body becomes t repeated n times),
           host (the Host value; default 127.0.0.1:<port>)
  bind     source address (e.g. "127.0.0.2")
  uid      send from a child process running as this account (needs root;
           the row is skipped with a line otherwise)
  session  true: sent with the dashboard session cookie (signed in through
           the sign-in link the daemon writes into its state folder)
  {root} in a path, header or body is replaced by the fixture project's folder,
  {state} by the daemon's state folder and {work} by the folder holding both.
  expect   {"status": N, "text": "part of the body" (or a list of parts, each
           to be found), "absent": "text not to be found", "closed": true}
After the tables, a few attacks that are not one request run as checks of
their own (many idle and slow connections, parallel large bodies, a folder
made after the start, the secret kept out of index.db).
Other topics add their own table file beside the others.

Usage: probe.py <zorvane binary> [table ...]; exit 0 on success, 1 on a failure.
"""
import atexit
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testing"))
import require  # noqa: E402


def missing(what, name, why=""):
    """The one report of a part of the probes that this machine cannot run:
    a skip line, or a failure under ZV_TEST_REQUIRE=all (1 to add to the
    failures) unless skips/*.txt allows it (tests/testing/require.py)."""
    return require.missing(what, "probe " + name, why)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def read_answer(sock, wait=15.0):
    """One answer: (status, headers, body); status 0 when nothing came."""
    sock.settimeout(wait)
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buf += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    if b"\r\n\r\n" not in buf:
        return 0, {}, buf.decode("utf-8", "replace")
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split(" ")[1])
    except (IndexError, ValueError):
        return 0, {}, head.decode("latin-1")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    try:
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(rest) < n:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
            body = rest[:n]
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                while b"\r\n" not in rest:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
                line, _, rest = rest.partition(b"\r\n")
                size = int(line.split(b";")[0] or b"0", 16)
                if size == 0:
                    break
                while len(rest) < size + 2:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
                body += rest[:size]
                rest = rest[size + 2:]
        else:
            body = rest
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
    except (socket.timeout, ConnectionResetError):
        body = rest
    return status, headers, body.decode("utf-8", "replace")


def closed_soon(sock, wait=5.0):
    sock.settimeout(wait)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


ROOT = ""
STATE = ""
WORK = ""
COOKIE = ""


def request_bytes(row, port, project):
    host = f"127.0.0.1:{port}"
    if ROOT:
        text = json.dumps(row).replace("{root}", ROOT).replace("{state}", STATE)
        row = json.loads(text.replace("{work}", WORK))
    if row.get("session"):
        row = dict(row, headers=row.get("headers", []) + [f"Cookie: {COOKIE}"])
    if "raw" in row:
        return row["raw"].replace("{host}", host).replace("{project}", project).encode("latin-1")
    body = row.get("body", "")
    body = body * row.get("body_repeat", 1)
    if "body_pad" in row:  # {"at": marker, "text": t, "times": n}: the marker becomes t * n
        pad = row["body_pad"]
        body = body.replace(pad["at"], pad["text"] * pad["times"])
    body_b = body.encode("utf-8")
    lines = [f"{row.get('method', 'GET')} {row['path'].replace('{project}', project)} HTTP/1.1"]
    h = row.get("host", host)
    if h is not None:
        lines.append(f"Host: {h.replace('{host}', host).replace('{port}', str(port))}")
    lines += [x.replace("{host}", host) for x in row.get("headers", [])]
    if body_b and not any(x.lower().startswith(("content-length:", "transfer-encoding:"))
                          for x in row.get("headers", [])):
        lines.append(f"Content-Length: {len(body_b)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body_b


def run_row(row, port, project):
    if "uid" in row:
        return run_row_as(row, port, project)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if row.get("bind"):
        sock.bind((row["bind"], 0))
    sock.connect(("127.0.0.1", port))
    try:
        data = request_bytes(row, port, project)

        def send():
            try:
                sock.sendall(data)
            except OSError:
                pass  # refused before it was all sent: the answer is what counts

        # A large body is sent beside the read, as a browser or curl does: the
        # server may answer (and stop reading) long before the last byte, and a
        # client that only reads after sending everything would meet the reset
        # of the closed connection instead of the answer already sent.
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        if len(data) < (1 << 20):
            sender.join()
        status, headers, body = read_answer(sock)
        closed = closed_soon(sock) if row["expect"].get("closed") else None
    finally:
        sock.close()
    return status, body, closed


def run_row_as(row, port, project):
    """The row sent by a child that dropped to the row's account; its answer
    comes back through a pipe as JSON."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rd)
            os.setgroups([])
            os.setgid(row["uid"])
            os.setuid(row["uid"])
            plain = {k: v for k, v in row.items() if k != "uid"}
            status, body, closed = run_row(plain, port, project)
            out = json.dumps([status, body, closed])
        except Exception as e:  # noqa: BLE001 - reported to the parent as the answer
            out = json.dumps([0, f"child failed: {e}", None])
        os.write(wr, out.encode())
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
    status, body, closed = json.loads(data.decode() or '[0, "no answer", null]')
    return status, body, closed


def scratch_dir(prefix):
    """A new temporary folder, removed when the suite's process ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def start_daemon(binary, extra=()):
    """Starts the daemon with a machine of its own (a temporary ProgramData,
    HOME and XDG folders) and a small project "shop", then the projects of
    `extra` ((id, folder) pairs) after it; returns (process, port, work
    folder, project folder), or None when it does not come up."""
    work = scratch_dir("zv-probe-")
    env = {k: v for k, v in os.environ.items()
           if k not in ("INVOCATION_ID", "NOTIFY_SOCKET", "ZVX_HANDOFF_PID", "ZORVANE_AGENT")}
    env.update({
        "ProgramData": os.path.join(work, "programdata"),
        "HOME": os.path.join(work, "home"),
        "XDG_STATE_HOME": os.path.join(work, "home/.local/state"),
        "XDG_CONFIG_HOME": os.path.join(work, "home/.config"),
        "XDG_DATA_HOME": os.path.join(work, "home/.local/share"),
    })
    for d in ("ProgramData", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        os.makedirs(env[d], exist_ok=True)
    proj = os.path.join(work, "shop")
    os.makedirs(os.path.join(proj, "lib"))
    with open(os.path.join(proj, "lib/greet.go"), "w") as f:
        f.write("package lib\n\n// Greet greets.\nfunc Greet(name string) string {\n"
                "\treturn \"hello \" + name\n}\n")
    with open(os.path.join(proj, ".env"), "w") as f:
        f.write("SECRET_TOKEN=probe-secret\n")
    os.symlink(".env", os.path.join(proj, "envlink.txt"))
    os.symlink(".env", os.path.join(proj, "conf.py"))
    # Many short lines: a pattern that can cross line breaks must not
    # restart its scan at each of them.
    with open(os.path.join(proj, "lib/short.txt"), "w") as f:
        f.write("x\n" * 50000)
    # A FIFO among the sources: no reader may wait on it.
    os.mkfifo(os.path.join(proj, "lib/pipe.go"))
    # A folder nobody has registered, for the add checks.
    os.makedirs(os.path.join(work, "free"))
    where = subprocess.run([binary, "where"], env=env, capture_output=True, text=True)
    state = where.stdout.strip()
    if where.returncode != 0 or not state:
        print(f"probe: 'zorvane where' failed: {where.stderr}")
        return None
    global STATE, WORK
    STATE, WORK = state, work
    os.makedirs(state, mode=0o700, exist_ok=True)
    # A link inside the project to the state folder: never a way into it.
    os.symlink(state, os.path.join(proj, "statelink"))
    with open(os.path.join(state, "zorvane.projects.json"), "w") as f:
        json.dump({"projects": [{"id": "shop", "name": "shop", "path": proj}] +
                   [{"id": i, "name": i, "path": d} for i, d in extra]}, f)
    port = free_port()
    with open(os.path.join(state, "zorvane.cfg"), "w") as f:
        json.dump({"port": str(port)}, f)
    log = open(os.path.join(work, "daemon.log"), "w")
    daemon = subprocess.Popen([binary, "start"], env=env, cwd=work, stdout=log,
                              stderr=subprocess.STDOUT)
    for _ in range(300):
        if daemon.poll() is not None:
            break
        try:
            s, _, _ = run_row({"method": "GET", "path": "/api/health", "expect": {}}, port, "shop")
            if s == 200:
                return daemon, port, work, proj
        except OSError:
            pass
        time.sleep(0.1)
    print("probe: the daemon did not come up")
    log.flush()
    print(open(os.path.join(work, "daemon.log")).read()[-3000:])
    stop_daemon(daemon)
    return None


def sign_in(port):
    """The dashboard session cookie ("name=value"), through the one-use
    sign-in link the daemon wrote into its state folder; "" when none."""
    path = os.path.join(STATE, "zorvane.signin")
    for _ in range(50):
        if os.path.exists(path):
            break
        time.sleep(0.1)
    try:
        link = open(path).read().strip()
    except OSError:
        return ""
    target = link[link.index("/signin"):]
    sock = socket.create_connection(("127.0.0.1", port))
    try:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost:{port}\r\n"
                     "Connection: close\r\n\r\n".encode())
        status, headers, _ = read_answer(sock)
    finally:
        sock.close()
    cookie = headers.get("set-cookie", "")
    return cookie.split(";")[0] if status == 200 else ""


def raise_fd_limit(want):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def health(port, wait=15.0):
    sock = socket.create_connection(("127.0.0.1", port), timeout=wait)
    try:
        sock.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        status, _, body = read_answer(sock, wait)
    finally:
        sock.close()
    return status, body


def check_many_idle_and_slow(port):
    """1,100 idle keep-alive connections: a new caller is still served. Then
    1,030 that stop in the middle of their header block (slowloris): they
    hold no worker, so a new caller of the same account is served at once
    (not told that the account holds too many connections); once the slow
    ones are gone it is served again."""
    have = raise_fd_limit(4096)
    if have < 2300:
        return [("2300 file descriptors", f"only {have} may be opened")]
    idle, slow, bad = [], [], []
    try:
        for _ in range(1100):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            idle.append(c)
        for c in idle:
            read_answer(c)
        status, body = health(port)
        if status != 200 or "zorvane_daemon" not in body:
            bad.append(f"health beside 1,100 idle connections: {status} {body[:200]!r}")
        for _ in range(1030):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: ".encode())
            slow.append(c)
        status, body = health(port, 5.0)
        if status != 200 or "zorvane_daemon" not in body:
            bad.append(f"health beside 1,030 slow connections: {status} {body[:200]!r}")
        for c in slow:
            c.close()
        slow = []
        for _ in range(100):
            status, body = health(port)
            if status == 200:
                break
            time.sleep(0.1)
        if status != 200:
            bad.append(f"health once the slow connections are gone: {status} {body[:200]!r}")
        return bad
    finally:
        for c in idle + slow:
            c.close()


def check_parallel_large_bodies(port):
    """16 bodies of 60 MiB at once to /mcp: each is answered, the ones past
    the budget of buffered bodies with 503 and a plain reason."""
    body = b"x" * (60 << 20)
    answers = []
    lock = threading.Lock()
    # Every sender holds back the last byte of its body until all sixteen have
    # sent the rest (or were refused), so the bodies are held at the same time
    # however fast the daemon reads: without it a quick reader finishes some
    # before others start and the budget is never reached.
    all_but_last = threading.Barrier(16)

    def one():
        sock = socket.create_connection(("127.0.0.1", port))
        try:
            head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    "Content-Type: application/json\r\nAccept: application/json, text/event-stream"
                    f"\r\nContent-Length: {len(body)}\r\n\r\n").encode()
            def send():
                view = memoryview(body)
                try:
                    try:
                        sock.sendall(head)
                        sock.sendall(view[:-1])
                    finally:
                        all_but_last.wait(60.0)
                    sock.sendall(view[-1:])
                except (OSError, threading.BrokenBarrierError):
                    pass  # refused before the end: the answer is what counts

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            status, _, text = read_answer(sock, 60.0)
        except OSError as e:
            status, text = 0, str(e)
        finally:
            sock.close()
        with lock:
            answers.append((status, text))

    threads = [threading.Thread(target=one) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bad = [f"{s} {t[:120]!r}" for s, t in answers
           if not (s == 400 and "invalid JSON" in t) and not (s == 503 and "busy" in t)]
    if bad:
        return ["parallel 60 MiB bodies answered: " + "; ".join(bad[:4])]
    if not any(s == 503 for s, _ in answers):
        return ["16 parallel 60 MiB bodies were all buffered at once (no 503)"]
    return []


def check_new_folder_indexed(port, proj):
    """A folder made after the start, with a file in it before the watcher
    can see it: its symbol is found."""
    os.makedirs(os.path.join(proj, "fresh/inner"))
    with open(os.path.join(proj, "fresh/inner/late.go"), "w") as f:
        f.write("package inner\n\nfunc LateArrival() {}\n")
    for _ in range(300):
        _, body, _ = run_row({"method": "GET", "expect": {},
                              "path": "/api/project/shop/query?q=LateArrival&agent=probe"},
                             port, "shop")
        if "late.go" in body:
            return []
        time.sleep(0.1)
    return [f"a file in a folder made after the start is not indexed: {body[:200]!r}"]


def check_secret_not_stored(proj):
    db = os.path.join(proj, ".zorvane", "index.db")
    if not os.path.exists(db):
        return ["no index.db"]
    with open(db, "rb") as f:
        if b"probe-secret" in f.read():
            return ["index.db holds the text of .env (read through a link)"]
    return []


def stop_daemon(daemon):
    daemon.terminate()
    try:
        daemon.wait(timeout=20)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()


def main():
    if len(sys.argv) < 2:
        print("usage: probe.py <zorvane> [table ...]")
        return 1
    binary = os.path.abspath(sys.argv[1])
    tables = sys.argv[2:] or sorted(glob.glob(os.path.join(HERE, "tables", "*.json")))
    started = start_daemon(binary)
    if started is None:
        return 1
    daemon, port, work, proj = started
    global ROOT
    ROOT = proj
    # The rows that read the index want the fixture's symbol indexed.
    for _ in range(100):
        _, body, _ = run_row({"method": "GET", "expect": {},
                              "path": "/api/project/shop/query?q=Greet&agent=probe"}, port, "shop")
        if '"count":0' not in body and '"count"' in body:
            break
        time.sleep(0.1)
    global COOKIE
    COOKIE = sign_in(port)
    failures = 0
    try:
        for table in tables:
            rows = json.load(open(table))
            for row in rows:
                exp = row["expect"]
                if "uid" in row and os.geteuid() != 0:
                    failures += missing("root", f"{os.path.basename(table)}: {row['name']}",
                                        "the row is sent from a second account")
                    continue
                if row.get("session") and not COOKIE:
                    failures += 1
                    print(f"FAIL {os.path.basename(table)}: {row['name']}: no dashboard session")
                    continue
                try:
                    status, body, closed = run_row(row, port, "shop")
                except OSError as e:
                    status, body, closed = 0, f"socket error: {e}", None
                bad = []
                if "status" in exp and status != exp["status"]:
                    bad.append(f"status {status}, want {exp['status']} ({body[:200]!r})")
                texts = exp.get("text", [])
                for want in [texts] if isinstance(texts, str) else texts:
                    if want not in body:
                        bad.append(f"text {body[:300]!r} lacks {want!r}")
                if "absent" in exp and exp["absent"] in body:
                    bad.append(f"text holds {exp['absent']!r}")
                if exp.get("closed") and not closed:
                    bad.append("connection left open")
                label = f"{os.path.basename(table)}: {row['name']}"
                if os.environ.get("PROBE_SHOW"):  # what each row got, to write its expectation
                    print(f"     {status} {body[:240]!r}")
                if bad:
                    failures += 1
                    print(f"FAIL {label}: " + "; ".join(bad))
                else:
                    print(f"ok   {label}")
        # Indexed text is readable by the owner only.
        db = os.path.join(proj, ".zorvane", "index.db")
        for _ in range(50):
            if os.path.exists(db):
                break
            time.sleep(0.1)
        if os.path.exists(db) and os.stat(db).st_mode & 0o077:
            failures += 1
            print(f"FAIL index.db mode {oct(os.stat(db).st_mode & 0o777)}, want 0600")
        else:
            print("ok   index.db is 0600" if os.path.exists(db) else "ok   (no index.db yet)")
        if len(sys.argv) <= 2:  # the whole suite
            for name, check in (
                    ("many idle and slow connections", lambda: check_many_idle_and_slow(port)),
                    ("parallel large bodies", lambda: check_parallel_large_bodies(port)),
                    ("a folder made after the start", lambda: check_new_folder_indexed(port, proj)),
                    ("the secret kept out of index.db", lambda: check_secret_not_stored(proj))):
                bad = check()
                if bad and isinstance(bad[0], tuple):  # (what is missing, why)
                    failures += missing(bad[0][0], name, bad[0][1])
                elif bad:
                    failures += 1
                    print(f"FAIL {name}: " + "; ".join(bad))
                else:
                    print(f"ok   {name}")
        # The daemon is still up after all of it.
        s, _, _ = run_row({"method": "GET", "path": "/api/health", "expect": {}}, port, "shop")
        if s != 200:
            failures += 1
            print("FAIL the daemon stopped answering after the probes")
    finally:
        stop_daemon(daemon)
    print(f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
