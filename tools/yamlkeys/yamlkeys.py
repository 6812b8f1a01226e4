#!/usr/bin/env python3
"""Top-level keys of YAML files as python3-yaml's composer reads them.

Reads file paths from standard input, one a line, and writes one JSON line per
file that the composer reads: {"file", "block", "keys"}. "block" is true when
the first document's root is a block mapping; "keys" lists [key text, line]
for its pairs, the key text being the source bytes of the key node, trimmed,
and the line 1-based. Files the composer rejects are left out.
"""
import json
import sys

import yaml


def main():
    for path in sys.stdin.read().splitlines():
        if not path:
            continue
        try:
            with open(path, "rb") as f:
                raw = f.read()
            text = raw.decode("utf-8")
            docs = yaml.compose_all(text, Loader=yaml.SafeLoader)
            root = next(docs, None)
        except Exception:  # noqa: BLE001 - any reader error leaves the file out
            continue
        block = isinstance(root, yaml.MappingNode) and not root.flow_style
        keys = []
        if block:
            for key, _ in root.value:
                start, end = key.start_mark.index, key.end_mark.index
                keys.append([text[start:end].strip(), key.start_mark.line + 1])
        sys.stdout.write(json.dumps({"file": path, "block": block, "keys": keys}) + "\n")


if __name__ == "__main__":
    main()
