#!/usr/bin/env python3
"""Resident memory after many mixed requests: starts the daemon (as the probe
suite does), reads its RSS at rest, sends N mixed requests over keep-alive
connections (health, grep, MCP pings, bodies over the MCP limit, 8 MiB bodies
and large answers: grep pages of 1000 hits with context over a file of 20,000
hits), waits a moment and reads RSS again.

Usage: rss_bench.py <zorvane binary> [requests=100000]
Set LD_PRELOAD in the environment to compare another allocator."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "probe"))
import probe  # noqa: E402


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    started = probe.start_daemon(binary)
    if started is None:
        return 1
    daemon, port, _, proj = started
    try:
        # A file of many hits, so that some answers are large (1000 hits with
        # five lines of context each, about 1 MB of JSON).
        with open(os.path.join(proj, "lib", "many.go"), "w") as f:
            f.write("package lib\n\n" + "".join(f"// filler line {i}\n" for i in range(20000)))
        time.sleep(2)
        rest = rss_kib(daemon.pid)
        host = f"127.0.0.1:{port}"
        ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
        big = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"' + b"p" * (8 << 20) + b'"}}'
        sock = socket.create_connection(("127.0.0.1", port))
        peak = rest
        t0 = time.time()
        for i in range(n):
            if i % 5000 == 4999:  # a body over the limit: refused, the connection closes
                s2 = socket.create_connection(("127.0.0.1", port))
                s2.sendall(f"POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                           f"Content-Length: {70 << 20}\r\n\r\n".encode())
                probe.read_answer(s2)
                s2.close()
                continue
            if i % 1000 == 999:
                req = (f"POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                       f"Accept: application/json, text/event-stream\r\n"
                       f"Content-Length: {len(big)}\r\n\r\n").encode() + big
            elif i % 500 == 499:  # a large answer
                req = (f"GET /api/project/shop/grep?q=filler&limit=1000&context=5&agent=bench "
                       f"HTTP/1.1\r\nHost: {host}\r\n\r\n").encode()
            elif i % 3 == 0:
                req = (f"GET /api/project/shop/grep?q=hello&agent=bench HTTP/1.1\r\nHost: {host}\r\n\r\n"
                       ).encode()
            elif i % 3 == 1:
                req = (f"POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                       f"Accept: application/json, text/event-stream\r\n"
                       f"Content-Length: {len(ping)}\r\n\r\n").encode() + ping
            else:
                req = f"GET /api/health HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
            sock.sendall(req)
            status, headers, _ = probe.read_answer(sock)
            if status == 0 or headers.get("connection") == "close":
                sock.close()
                sock = socket.create_connection(("127.0.0.1", port))
            if i % 10000 == 0:
                peak = max(peak, rss_kib(daemon.pid))
        took = time.time() - t0
        sock.close()
        time.sleep(2)
        after = rss_kib(daemon.pid)
        print(f"requests {n} in {took:.1f}s; RSS at rest {rest/1024:.1f} MiB, "
              f"peak seen {peak/1024:.1f} MiB, after {after/1024:.1f} MiB "
              f"({100.0*(after-rest)/rest:+.1f} %)")
    finally:
        probe.stop_daemon(daemon)
    return 0


if __name__ == "__main__":
    sys.exit(main())
