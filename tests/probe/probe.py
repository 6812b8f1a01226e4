#!/usr/bin/env python3
"""Probe suite: starts the built daemon on a free port with a state folder of
its own and replays every row of the tables in tables/*.json against it over
raw sockets, asserting the status and a part of the answer text.

A table file is a JSON list of rows:
  name     what the row tries
  raw      the exact bytes to send ({host} is replaced by 127.0.0.1:<port>,
           {project} by the fixture project's id); or
  method, path, headers (list of "Name: value"), body, body_repeat (the body
           repeated that many times), host (the Host value; default
           127.0.0.1:<port>)
  bind     source address (e.g. "127.0.0.2")
  uid      send from a child process running as this account (needs root;
           the row is skipped with a line otherwise)
  {root} in a path, header or body is replaced by the fixture project's folder.
  expect   {"status": N, "text": "part of the body", "closed": true}
Other topics add their own table file beside the others.

Usage: probe.py <zorvane binary> [table ...]; exit 0 on success, 1 on a failure.
"""
import glob
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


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


def request_bytes(row, port, project):
    host = f"127.0.0.1:{port}"
    if ROOT:
        row = json.loads(json.dumps(row).replace("{root}", ROOT))
    if "raw" in row:
        return row["raw"].replace("{host}", host).replace("{project}", project).encode("latin-1")
    body = row.get("body", "")
    body = body * row.get("body_repeat", 1)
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


def start_daemon(binary, extra=()):
    """Starts the daemon with a machine of its own (a temporary ProgramData,
    HOME and XDG folders) and a small project "shop", then the projects of
    `extra` ((id, folder) pairs) after it; returns (process, port, work
    folder, project folder), or None when it does not come up."""
    work = tempfile.mkdtemp(prefix="zv-probe-")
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
    where = subprocess.run([binary, "where"], env=env, capture_output=True, text=True)
    state = where.stdout.strip()
    if where.returncode != 0 or not state:
        print(f"probe: 'zorvane where' failed: {where.stderr}")
        return None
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
    failures = 0
    try:
        for table in tables:
            rows = json.load(open(table))
            for row in rows:
                exp = row["expect"]
                if "uid" in row and os.geteuid() != 0:
                    print(f"skip {os.path.basename(table)}: {row['name']} (needs root)")
                    continue
                try:
                    status, body, closed = run_row(row, port, "shop")
                except OSError as e:
                    status, body, closed = 0, f"socket error: {e}", None
                bad = []
                if "status" in exp and status != exp["status"]:
                    bad.append(f"status {status}, want {exp['status']} ({body[:200]!r})")
                if "text" in exp and exp["text"] not in body:
                    bad.append(f"text {body[:300]!r} lacks {exp['text']!r}")
                if "absent" in exp and exp["absent"] in body:
                    bad.append(f"text holds {exp['absent']!r}")
                if exp.get("closed") and not closed:
                    bad.append("connection left open")
                label = f"{os.path.basename(table)}: {row['name']}"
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
