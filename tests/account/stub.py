"""A stand-in for the hosted account service, on a free loopback port.

Usage: stub.py <dir> [seed-hex]

Signs with Ed25519 through python3-cryptography (an implementation of its
own, independent of the program's): with the given 32-byte seed (the test
program's key pair) or a fresh key. Writes <dir>/stub.json with
{"pub", "port", "pid"} once it listens.

Answers are read on every request from <dir>/routes.json, keyed by
"<METHOD> <path>?<query>" when such an entry exists (GET
/team/envelope?org=5, GET /team/envelopes/due?all=1), else by
"<METHOD> <path>" (path without its query):
  {"payload": {...}}           a signed {"data", "sig"} envelope whose payload
                               is the object with the request's nonce added
  {"status": 429, "raw": "…"}  that status and body as they are
  {"badsig": true, ...}        a signature over other bytes
  {"delay": 0.3, ...}          the answer after that many seconds
Without an entry: GET /config → {"config": ""}, POST → {"ok": true}.
The sharing of agent reports asks GET /team/report-keys?team_id=… (give its
{"payload": {"keys": [...]}} in the routes file) and, with a team fixture that
says "publish": "service", posts each team event to POST /team/events.
The team log: without a routes entry, GET /team/events?team_id=…&project_id=…
&since_seq=…&limit=… answers a page of <dir>/events.json ({"<team>/<project>":
[event rows with "seq"]}, missing or empty = an empty log): the rows after
since_seq in sequence order, at most limit of them, and "next_seq" the last
row's sequence (since_seq for an empty page). POST /team/synced, POST
/team/project-path, POST /team/share-mode and POST /device/pubkey answer
{"ok": true}; their bodies are in the log. GET /team/members?team_id=…
answers {"ok": true, "members": []} unless the routes file gives members.
The member envelopes: without a routes entry and with <dir>/envelopes.json
({"org_id", "on_hub", "members": [due rows with "user_id"]}), the stub keeps
the envelopes of that file as the team service would:
  GET /team/envelopes/due[?all=1]  the rows whose "due" is set (every row
                                   with all=1), without their sealed bytes
  POST /team/member-key            {"member_ref", "gen", "check"}: the row
                                   takes the generation and the verifier and
                                   becomes due ("key"); 404 for no such row
  PUT /team/envelope               {"member_ref", "gen", "env_seq", "due_rev",
                                   "blob_b64" | "on_hub"}: stored when gen is
                                   the row's and env_seq the next one, else
                                   409 {"error": "stale_envelope"}
  GET /team/envelope?org=<id>      the envelope of the row whose "user_id" is
                                   the request's X-User-ID; 404 without one
Every request is appended to <dir>/log.jsonl as {"method", "path",
"headers", "body", "t"} (t: the time it arrived, in seconds).
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

DIR = sys.argv[1]
KEY = (Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
       if len(sys.argv) > 2 else Ed25519PrivateKey.generate())
PUB = KEY.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
LOCK = threading.Lock()


def team_events_page(path_query):
    q = {k: v[0] for k, v in parse_qs(urlsplit(path_query).query).items()}
    try:
        with open(os.path.join(DIR, "events.json")) as f:
            log = json.load(f)
    except (OSError, ValueError):
        log = {}
    rows = log.get(q.get("team_id", "") + "/" + q.get("project_id", ""), [])
    since = int(q.get("since_seq", "0"))
    limit = int(q.get("limit", "200"))
    page = sorted((r for r in rows if r["seq"] > since), key=lambda r: r["seq"])[:limit]
    return {"events": page, "next_seq": page[-1]["seq"] if page else since}


def envelopes_file():
    return os.path.join(DIR, "envelopes.json")


def load_team():
    try:
        with open(envelopes_file()) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def save_team(team):
    tmp = envelopes_file() + ".tmp"
    with open(tmp, "w") as f:
        json.dump(team, f)
    os.rename(tmp, envelopes_file())


def row_of(team, ref):
    for m in team.get("members", []):
        if m.get("member_ref") == ref:
            return m
    return None


def team_service(method, path_query, body, user):
    """The answer spec of an envelope request, or None when it is not one."""
    path = path_query.split("?", 1)[0]
    q = {k: v[0] for k, v in parse_qs(urlsplit(path_query).query).items()}
    team = load_team()
    if team is None:
        return None
    try:
        req = json.loads(body) if body else {}
    except ValueError:
        req = {}
    if method == "GET" and path == "/team/envelopes/due":
        rows = [{k: v for k, v in m.items() if k != "blob_b64"} for m in team.get("members", [])
                if q.get("all") == "1" or m.get("due")]
        return {"payload": {"ok": True, "org_id": team.get("org_id", ""),
                            "on_hub": team.get("on_hub", False), "members": rows}}
    if method == "POST" and path == "/team/member-key":
        m = row_of(team, req.get("member_ref"))
        if m is None:
            return {"status": 404, "raw": json.dumps({"ok": False, "error": "not_found"})}
        m["gen"], m["check"], m["due"] = req.get("gen"), req.get("check"), "key"
        m["due_rev"] = m.get("due_rev", 0) + 1
        save_team(team)
        return {"payload": {"ok": True}}
    if method == "PUT" and path == "/team/envelope":
        m = row_of(team, req.get("member_ref"))
        if m is None:
            return {"status": 404, "raw": json.dumps({"ok": False, "error": "not_found"})}
        if req.get("gen") != m.get("gen") or req.get("env_seq") != m.get("env_seq", 0) + 1:
            return {"status": 409, "raw": json.dumps({"ok": False, "error": "stale_envelope"})}
        m["env_seq"], m["sealed"], m["due"] = req["env_seq"], True, ""
        m["on_hub"] = bool(req.get("on_hub"))
        m["blob_b64"] = req.get("blob_b64", "")
        m["due_rev"] = m.get("due_rev", 0) + 1
        save_team(team)
        return {"payload": {"ok": True}}
    if method == "GET" and path == "/team/envelope":
        for m in team.get("members", []):
            if str(m.get("user_id")) == user and team.get("org_id") == q.get("org"):
                return {"payload": {"ok": True, "org_id": team["org_id"],
                                    "member_ref": m["member_ref"], "gen": m.get("gen", 0),
                                    "check": m.get("check", ""), "env_seq": m.get("env_seq", 0),
                                    "sealed": m.get("sealed", False),
                                    "on_hub": m.get("on_hub", False),
                                    "blob_b64": m.get("blob_b64", "")}}
        return {"status": 404, "raw": json.dumps({"ok": False, "error": "not_found",
                                                  "message": "no envelope for you here"})}
    return None


def routes():
    try:
        with open(os.path.join(DIR, "routes.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace")
        path = self.path.split("?", 1)[0]
        with LOCK:
            with open(os.path.join(DIR, "log.jsonl"), "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": dict(self.headers.items()),
                                    "body": body, "t": time.time()}) + "\n")
        key = self.command + " " + path
        table = routes()
        spec = table.get(self.command + " " + self.path) if "?" in self.path else None
        if spec is None:
            spec = table.get(key)
        if spec is None:
            with LOCK:
                spec = team_service(self.command, self.path, body,
                                    self.headers.get("X-User-ID", ""))
        if spec is None and key == "GET /team/events":
            spec = {"payload": team_events_page(self.path)}
        if spec is None and key == "GET /team/members":
            spec = {"payload": {"ok": True, "members": []}}
        if spec is None:
            spec = {"payload": {"config": ""} if key == "GET /config" else {"ok": True}}
        if spec.get("delay"):
            time.sleep(spec["delay"])
        if "raw" in spec:
            out, code = spec["raw"].encode(), spec.get("status", 200)
        else:
            payload = dict(spec.get("payload", {}))
            payload["nonce"] = self.headers.get("X-Nonce", "")
            data = json.dumps(payload).encode()
            signed = b"other bytes" if spec.get("badsig") else data
            sig = base64.b64encode(KEY.sign(signed)).decode()
            out = json.dumps({"data": data.decode(), "sig": sig}).encode()
            code = spec.get("status", 200)
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = os.path.join(DIR, "stub.json.tmp")
with open(tmp, "w") as f:
    json.dump({"pub": PUB, "port": server.server_address[1], "pid": os.getpid()}, f)
os.rename(tmp, os.path.join(DIR, "stub.json"))
server.serve_forever()
