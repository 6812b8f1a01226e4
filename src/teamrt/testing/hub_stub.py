"""A company hub's web side for the tests: GET /hub/identity over HTTPS.

Usage: hub_stub.py <dir> <cert.pem> <key.pem> <ed25519 seed hex>

Listens on a free loopback port and writes it to <dir>/port. Each request
reads <dir>/identity.json ({"hub_id", "web_url", "moved_to", "badsig",
"status"}) and answers {"hub_id", "sig", "moved_to"}: "sig" is the Ed25519
signature (python3-cryptography) over the identity label, the nonce, "\n",
hub_id, "\n", web_url, "\n" and moved_to; with "badsig" the signature is
over other bytes; "status" other than 200 answers that status with {}.
Every request path is appended to <dir>/log.txt.

Requests below "/api/" answer from <dir>/routes.json by method and path
when it names them (route_answer), else from <dir>/answers.json, a list of {"status",
"body" (text), "location"} taken one per request (the last one stays); each
is logged as one JSON line {"method", "path", "auth", "content_type",
"body"} in <dir>/api.jsonl.

Answers by route (checked before answers.json): <dir>/routes.json maps
"<METHOD> <path>" to {"status", "body"}, answered on every such request;
{"keep": true} under a PUT stores the request's body, answers it with 200,
and from then on answers GET of the same path with it, as a hub keeps a
connector mapping.
"""
import base64
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

DIR, CERT, KEY, SEED = sys.argv[1:5]
SIGNER = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(SEED))
LABEL = b"zorvane-hub-ident-1\n"
KEPT = {}
KEPT_LOCK = threading.Lock()


# ---- Answers by method and path -----------------------------------------
# <dir>/routes.json, when present, maps "METHOD /path?query" or, for any
# query, "METHOD /path" to one answer {"status", "body", "location"} given to every such request,
# before answers.json is asked; a value that is a list gives its answers in
# turn, the last one staying. A PUT whose answer holds "keep" is stored, and
# later GETs of that path answer with the stored body. The request is logged
# to api.jsonl all the same.
def route_answer(method, target, body=""):
    path = os.path.join(DIR, "routes.json")
    try:
        with open(path) as f:
            table = json.load(f)
    except (OSError, ValueError):
        return None
    at = urlsplit(target).path
    key = method + " " + target
    if key not in table:
        key = method + " " + at
    with KEPT_LOCK:
        if method == "GET" and at in KEPT:
            return {"status": 200, "body": KEPT[at]}
        a = table.get(key)
        if isinstance(a, list):
            if not a:
                return None
            if len(a) > 1:
                table[key] = a[1:]
                with open(path + ".tmp", "w") as f:
                    json.dump(table, f)
                os.replace(path + ".tmp", path)
            a = a[0]
        if isinstance(a, dict) and a.get("keep") and method == "PUT":
            KEPT[at] = body or ""
            return {"status": 200, "body": body or ""}
    return a
# ---- end of the answers by method and path --------------------------------




class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def api(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else None
        with open(os.path.join(DIR, "api.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "auth": self.headers.get("Authorization", ""),
                                "content_type": self.headers.get("Content-Type", ""),
                                "body": body}) + "\n")
        routed = route_answer(self.command, self.path, body)
        if routed is not None:
            return self.send_api(routed)
        path = os.path.join(DIR, "answers.json")
        try:
            with open(path) as f:
                answers = json.load(f)
        except (OSError, ValueError):
            answers = []
        a = answers[0] if answers else {"status": 404, "body": ""}
        if len(answers) > 1:
            with open(path + ".tmp", "w") as f:
                json.dump(answers[1:], f)
            os.replace(path + ".tmp", path)
        self.send_api(a)

    def send_api(self, a):
        raw = a.get("body", "").encode()
        self.send_response(a.get("status", 200))
        self.send_header("Content-Type", "application/json")
        if a.get("location"):
            self.send_header("Location", a["location"])
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)


    def do_PUT(self):
        self.api()

    def do_POST(self):
        self.api()

    def do_DELETE(self):
        self.api()

    def do_GET(self):
        if self.path.startswith("/api/"):
            return self.api()
        with open(os.path.join(DIR, "log.txt"), "a") as f:
            f.write(self.path + "\n")
        try:
            with open(os.path.join(DIR, "identity.json")) as f:
                conf = json.load(f)
        except (OSError, ValueError):
            conf = {}
        u = urlsplit(self.path)
        if u.path != "/hub/identity":
            return self.answer(404, {})
        if conf.get("status", 200) != 200:
            return self.answer(conf["status"], {})
        nonce = parse_qs(u.query).get("nonce", [""])[0]
        text = (LABEL + nonce.encode() + b"\n" + conf.get("hub_id", "").encode() + b"\n" +
                conf.get("web_url", "").encode() + b"\n" + conf.get("moved_to", "").encode())
        if conf.get("badsig"):
            text += b"x"
        sig = base64.b64encode(SIGNER.sign(text)).decode()
        self.answer(200, {"hub_id": conf.get("hub_id", ""), "sig": sig,
                          "moved_to": conf.get("moved_to", "")})

    def answer(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
