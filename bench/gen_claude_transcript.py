#!/usr/bin/env python3
"""Writes a large Claude Code transcript (JSON lines) for the ingest benchmark.

Usage: gen_claude_transcript.py OUT_PATH [MEGABYTES] [START_UNIX_SECONDS]

The lines have the shape of the test fixtures in
tests/fixtures/transcripts/claude-code/ (see the README there): user prompts,
assistant calls streamed over two or three lines each, tool uses and tool
results (the bulk of a real transcript), sidechain lines of a sub-agent, a
compaction now and then and a summary line. Texts are invented filler;
the output is the same for the same arguments.
"""
import json
import random
import sys
import time

SID = "9d1e4b2a-7c3f-4a8e-b5d6-0f1e2a3b4c5d"
CWD = "/home/dev/big"
WORDS = ("basket receipt discount parser index symbol token cache model agent "
         "session thread branch commit review test build watch query store").split()


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def stamp(t):
    s = int(t)
    ms = int((t - s) * 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + ".%03dZ" % ms


def head(kind, uuid, parent, t, side=False, agent=None):
    d = {"parentUuid": parent, "isSidechain": side, "userType": "external", "cwd": CWD,
         "sessionId": SID, "version": "2.0.14", "gitBranch": "main"}
    if agent:
        d["agentId"] = agent
    d["type"] = kind
    d["uuid"] = uuid
    d["timestamp"] = stamp(t)
    return d


def main():
    out = sys.argv[1]
    mb = float(sys.argv[2]) if len(sys.argv) > 2 else 200.0
    t = float(sys.argv[3]) if len(sys.argv) > 3 else 1767000000.0
    limit = int(mb * 1024 * 1024)
    tag = "%x" % int(t)  # ids of another start time never meet these
    rng = random.Random(42)
    written = 0
    n = 0
    parent = None
    dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode
    # Pools of filler, so the writing costs little more than the encoding.
    texts = [words(rng, rng.randint(20, 200)) for _ in range(64)]
    prompts = [words(rng, rng.randint(5, 40)) for _ in range(64)]
    bodies = ["\n".join("%5d  %s" % (i, words(rng, 12)) for i in range(rng.randint(20, 400)))
              for _ in range(64)]
    with open(out, "a", encoding="utf-8") as f:
        def put(d):
            nonlocal written, parent
            line = dumps(d) + "\n"
            f.write(line)
            written += len(line.encode("utf-8"))
            parent = d.get("uuid", parent)

        while written < limit:
            n += 1
            t += rng.uniform(5, 90)
            u = head("user", "u-%08d" % n, parent, t)
            u["message"] = {"role": "user", "content": rng.choice(prompts)}
            put(u)
            side = rng.random() < 0.15
            for call in range(rng.randint(1, 4)):
                t += rng.uniform(1, 20)
                mid = "msg_%s%08d_%d" % (tag, n, call)
                rid = "req_%s%08d_%d" % (tag, n, call)
                cw = rng.randint(0, 4000)
                cr = rng.randint(20000, 150000)
                parts = rng.randint(2, 3)
                for p in range(parts):
                    a = head("assistant", "a-%08d-%d-%d" % (n, call, p), parent, t + p * 0.4,
                             side, "sub%03d" % (n % 7) if side else None)
                    if p < parts - 1:
                        content = [{"type": "text", "text": rng.choice(texts)}]
                    else:
                        content = [{"type": "tool_use", "id": "toolu_%08d_%d" % (n, call),
                                    "name": "Read", "input": {"file_path": CWD + "/src/f%d.ts" % call}}]
                    a["message"] = {
                        "id": mid, "type": "message", "role": "assistant",
                        "model": "claude-sonnet-4-5-20250929", "content": content,
                        "stop_reason": "tool_use" if p == parts - 1 else None, "stop_sequence": None,
                        "usage": {"input_tokens": rng.randint(1, 50),
                                  "cache_creation_input_tokens": cw,
                                  "cache_read_input_tokens": cr,
                                  "cache_creation": {"ephemeral_5m_input_tokens": 0,
                                                     "ephemeral_1h_input_tokens": cw},
                                  "output_tokens": 1 if p < parts - 1 else rng.randint(20, 900),
                                  "service_tier": "standard"}}
                    a["requestId"] = rid
                    put(a)
                r = head("user", "r-%08d-%d" % (n, call), parent, t + 2, side,
                         "sub%03d" % (n % 7) if side else None)
                body = rng.choice(bodies)
                r["message"] = {"role": "user", "content": [
                    {"tool_use_id": "toolu_%08d_%d" % (n, call), "type": "tool_result", "content": body}]}
                r["toolUseResult"] = {"type": "text", "file": {"filePath": CWD + "/src/f%d.ts" % call,
                                                               "numLines": body.count("\n") + 1}}
                put(r)
            if n % 500 == 0:
                c = head("system", "s-%08d" % n, None, t + 1)
                c.update({"subtype": "compact_boundary", "content": "Conversation compacted",
                          "isMeta": False, "level": "info",
                          "compactMetadata": {"trigger": "auto", "preTokens": 160000}})
                put(c)
        f.write(dumps({"type": "summary", "summary": "Generated conversation",
                       "leafUuid": parent}) + "\n")


if __name__ == "__main__":
    main()
