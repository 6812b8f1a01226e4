"""A stand-in for the update service on a free loopback port.

Usage: stub.py <dir> <seed-hex> [late]

Signs with Ed25519 through python3-cryptography (its own implementation,
independent of the program's) with the given 32-byte seed. Writes
<dir>/stub.json with {"pub", "port", "pid"} once the port is bound. With
"late" the port is bound but not listened on (connections are refused) until
the file <dir>/go exists; <dir>/listening appears once it listens.

Each request is appended to <dir>/log.jsonl as {"method", "path", "headers",
"body"} and answered as <dir>/answer.json says, read on every request:
  {"files": [["zorvane", "text"], ["dir/", null]]}   a zip of these entries
                        (["zorvane", {"path": "/x"}]: the bytes of that file)
  "exe_sha"     the program hash to announce (default: of the first file)
  "build", "mode", "user", "platform" ("linux/amd64"), "label"
  "no_length": true     no Content-Length (the body ends with the connection)
  "zip_sha": "..."      X-Zorvane-Zip-Sha256 (default: the archive's; "" none)
  "nonce": "..."        sign this nonce instead of the request's
  "short": [12, 10]     announce 12 bytes, send 10, close
  "hang": true          read the request and never answer
  "status": 403, "raw": "..."   that status and body
"""
import base64
import hashlib
import io
import json
import os
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

DIR = sys.argv[1]
KEY = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
PUB = KEY.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
LATE = len(sys.argv) > 3 and sys.argv[3] == "late"
LOCK = threading.Lock()


def answer_spec():
    try:
        with open(os.path.join(DIR, "answer.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def content(data):
    if isinstance(data, dict):
        with open(data["path"], "rb") as f:
            return f.read()
    return data.encode()


def make_zip(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            if data is None:
                z.writestr(zipfile.ZipInfo(name), b"")
            elif isinstance(data, dict):
                # A whole program: stored, so that a large file is quick to pack.
                z.writestr(name, content(data), zipfile.ZIP_STORED)
            else:
                z.writestr(name, content(data))
    return buf.getvalue()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace")
        with LOCK:
            with open(os.path.join(DIR, "log.jsonl"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": dict(self.headers.items()),
                                    "body": body}) + "\n")
        spec = answer_spec()
        if spec.get("hang"):
            time.sleep(3600)
            return
        if "raw" in spec:
            out = spec["raw"].encode()
            self.send_response(spec.get("status", 200))
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
            return
        if "short" in spec:
            announce, send = spec["short"]
            self.send_response(200)
            self.send_header("Content-Length", str(announce))
            self.end_headers()
            self.wfile.write(b"x" * send)
            self.wfile.flush()
            self.close_connection = True
            return
        files = spec.get("files", [["zorvane", "new program"]])
        archive = make_zip(files)
        first = next((d for _, d in files if d is not None), "")
        exe_sha = spec.get("exe_sha", hashlib.sha256(content(first)).hexdigest())
        zip_hash = hashlib.sha256(archive).hexdigest()
        build = spec.get("build", "b-next")
        mode = spec.get("mode", "")
        lines = [spec.get("label", "zorvane-selfupd-v1"),
                 spec.get("user", self.headers.get("X-User-ID", "")),
                 spec.get("platform", "linux/amd64"),
                 exe_sha.strip().lower(), zip_hash, build.strip(),
                 spec.get("nonce", self.headers.get("X-Nonce", ""))]
        if mode.strip():
            lines.append(mode.strip())
        sig = base64.b64encode(KEY.sign("\n".join(lines).encode())).decode()
        self.send_response(200)
        if spec.get("no_length"):
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(archive)))
        zip_sha = spec.get("zip_sha", zip_hash.upper())
        if zip_sha:
            self.send_header("X-Zorvane-Zip-Sha256", zip_sha)
        self.send_header("X-Zorvane-Sha256", exe_sha)
        self.send_header("X-Zorvane-Build", build)
        if mode:
            self.send_header("X-Zorvane-Srv-Mode", mode)
        self.send_header("X-Zorvane-Update-Sig", spec.get("sig", sig))
        self.end_headers()
        self.wfile.write(archive)


class Server(ThreadingHTTPServer):
    daemon_threads = True


s = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
s.server_bind()
if not LATE:
    s.server_activate()
tmp = os.path.join(DIR, "stub.json.tmp")
with open(tmp, "w") as f:
    json.dump({"pub": PUB, "port": s.server_address[1], "pid": os.getpid()}, f)
os.rename(tmp, os.path.join(DIR, "stub.json"))
if LATE:
    while not os.path.exists(os.path.join(DIR, "go")):
        time.sleep(0.02)
    s.server_activate()
    open(os.path.join(DIR, "listening"), "w").close()
s.serve_forever()
