#!/usr/bin/env python3
"""ATX headings of Markdown files as python3-markdown-it's tokens give them.

Reads file paths from standard input, one a line, and writes one JSON line per
file read as UTF-8: {"file", "headings": [[level, line, title], ...]} with the
1-based line of the heading and its inline text. Setext headings (underlined
with "=" or "-") are left out.
"""
import json
import sys

from markdown_it import MarkdownIt


def main():
    md = MarkdownIt("commonmark")
    for path in sys.stdin.read().splitlines():
        if not path:
            continue
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        tokens = md.parse(text)
        out = []
        for i, tok in enumerate(tokens):
            if tok.type != "heading_open" or not tok.markup.startswith("#"):
                continue
            title = tokens[i + 1].content if i + 1 < len(tokens) else ""
            if not title.strip():
                continue
            out.append([len(tok.markup), tok.map[0] + 1, title])
        sys.stdout.write(json.dumps({"file": path, "headings": out}) + "\n")


if __name__ == "__main__":
    main()
