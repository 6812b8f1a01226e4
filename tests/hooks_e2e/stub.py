"""A loopback HTTP peer for the faults a real daemon cannot be made to show.

Usage: stub.py <answers.json> <requests.jsonl>

Prints its port on the first line of standard output. Every request is
appended to requests.jsonl (method, path, headers, body) before it is
answered; the answer is read from answers.json at each request:
{"<path>": {"status": 200, "type": "application/json", "body": "...",
"delay": seconds}, "*": {...}} (the path without its query, else "*").
Python standard library only.
"""

import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWERS, LOG = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body}) + "\n")
        try:
            with open(ANSWERS, encoding="utf-8") as f:
                table = json.load(f)
        except (OSError, ValueError):
            table = {}
        a = table.get(self.path.split("?")[0]) or table.get("*") or {}
        time.sleep(float(a.get("delay", 0)))
        data = a.get("body", "").encode("utf-8")
        self.send_response(int(a.get("status", 200)))
        self.send_header("Content-Type", a.get("type", "application/json"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the script gave up waiting, as it should

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
