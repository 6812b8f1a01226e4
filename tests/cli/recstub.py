#!/usr/bin/env python3
"""A recording HTTP stub for the command-line client's tests.

Usage: recstub.py <folder>

Listens on a free loopback port and writes {"port", "pid"} to
<folder>/stub.json once it is ready. Every request is appended to
<folder>/log.jsonl as one JSON line: {"method", "path" (raw, as sent),
"segments" (the path's segments, percent-decoded), "query" (a list of
[name, value] pairs, decoded with urllib.parse), "headers" (name -> value,
names in lower case), "body" (text)}. The answer is read from
<folder>/answer.json at each request: {"status", "body", "delay" (seconds),
"type" (content type)}; without that file the answer is 200 "ok".
"""
import json
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        raw_path, _, raw_query = self.path.partition("?")
        rec = {
            "method": self.command,
            "path": self.path,
            "segments": [urllib.parse.unquote(s, errors="strict") for s in raw_path.split("/")],
            "query": urllib.parse.parse_qsl(raw_query, keep_blank_values=True),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        }
        with open(os.path.join(folder, "log.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(rec) + "\n")
        answer = {"status": 200, "body": "ok"}
        try:
            with open(os.path.join(folder, "answer.json"), encoding="utf-8") as f:
                answer = json.load(f)
        except (OSError, ValueError):
            pass
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        data = answer.get("body", "").encode("utf-8")
        self.send_response(int(answer.get("status", 200)))
        self.send_header("Content-Type", answer.get("type", "text/plain; charset=utf-8"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = os.path.join(folder, "stub.json.tmp")
with open(tmp, "w", encoding="utf-8") as f:
    json.dump({"port": server.server_address[1], "pid": os.getpid()}, f)
os.rename(tmp, os.path.join(folder, "stub.json"))
server.serve_forever()
