# A stand-in for the organisation's cloud on loopback. Every request is
# appended to the log file as one JSON line; the path picks the answer.
# argv: port file, log file, [cert, key] for HTTPS.
import json, ssl, sys, threading, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

portfile, logfile = sys.argv[1], sys.argv[2]
lock = threading.Lock()
counts = {}
pair_reply = {"status": "authorized", "device_id": "d-123", "org_id": 42, "account_id": 7,
              "name": "box", "ns": "", "rt_urls": ["tls://rt.example.com:4222"]}

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode()
        path = self.path.split("?")[0]
        with lock:
            counts[path] = counts.get(path, 0) + 1
            count = counts[path]
            with open(logfile, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                    "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        parts = path.strip("/").split("/")
        if parts[-1] == "echo":
            self.reply(200, b'{"ok":true,"big":1180591620717411303424,"list":[12345678901234567890123]} trailing')
        elif parts[0] == "status":
            err = "" if parts[2] == "-" else parts[2]
            out = b"" if not err else json.dumps({"error": err, "message": "m"}).encode()
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            self.reply(int(parts[1]), out, [("Retry-After", q.get("ra", [""])[0])])
        elif parts[0] == "limit":
            if count <= int(parts[1]):
                self.reply(429, b'{"error":"slow_down","message":"later"}', [("Retry-After", "1")])
            else:
                self.reply(200, b'{"ok":true}')
        elif parts[0] == "moved":
            self.reply(302, b"", [("Location", "/echo")])
        elif parts[0] == "empty":
            self.reply(204)
        elif path == "/api/devices/agent/pair":
            r = json.loads(open(logfile + ".pair").read()) if __import__("os").path.exists(logfile + ".pair") else pair_reply
            code = r.pop("_code", 200) if isinstance(r, dict) else 200
            self.reply(code, json.dumps(r).encode(), [("Content-Type", "application/json")])
        elif path == "/api/devices/agent/rotate":
            # The answer file beside the log: {"ok": true} by default.
            f = logfile + ".rotate"
            r = json.loads(open(f).read()) if __import__("os").path.exists(f) else {"ok": True, "prev_until": ""}
            self.reply(200, json.dumps(r).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(404, b'{"error":"not_found","message":"no such path"}')
    do_GET = do_POST = do_PUT = do_DELETE = answer

s = ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
with open(portfile + ".tmp", "w") as f: f.write(str(s.server_address[1]))
__import__("os").rename(portfile + ".tmp", portfile)
s.serve_forever()
