#!/usr/bin/env python3
"""Recovers Rust source files from rustdoc's source pages.

The Rust toolchain's documentation ("rust-docs" component) ships the standard
library's sources as HTML pages (share/doc/rust/html/src/**/*.rs.html). This
tool writes each page's code back out as a .rs file, to serve as a corpus of
real Rust for the reader tests and benchmarks:

  rustdoc_sources.py SRC_HTML_ROOT OUT_DIR [--every N]

The code is the text of the page's <pre class="rust"><code> element without
the line-number anchors (<a ... data-nosnippet>N</a>). With --every N only
every N-th page (in sorted order) is written. Prints the number of files.
Test tool only; not part of the program.
"""

import html.parser
import os
import sys


class CodeExtractor(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.in_pre = False
        self.in_code = False
        self.skip_depth = 0  # inside a line-number anchor
        self.parts = []
        self.done = False

    def handle_starttag(self, tag, attrs):
        if self.done:
            return
        a = dict(attrs)
        if tag == "pre" and "rust" in (a.get("class") or "").split():
            self.in_pre = True
        elif tag == "code" and self.in_pre:
            self.in_code = True
        elif self.in_code and tag == "a" and "data-nosnippet" in a:
            self.skip_depth += 1

    def handle_endtag(self, tag):
        if self.done:
            return
        if tag == "a" and self.skip_depth:
            self.skip_depth -= 1
        elif tag == "code" and self.in_code:
            self.in_code = False
            self.done = True
        elif tag == "pre":
            self.in_pre = False

    def handle_data(self, data):
        if self.in_code and not self.skip_depth and not self.done:
            self.parts.append(data)


def main():
    args = sys.argv[1:]
    every = 1
    if "--every" in args:
        i = args.index("--every")
        every = max(1, int(args[i + 1]))
        del args[i : i + 2]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    root, out = args
    pages = []
    for dirpath, _, files in os.walk(root):
        for f in files:
            if f.endswith(".rs.html"):
                pages.append(os.path.join(dirpath, f))
    pages.sort()
    written = 0
    for page in pages[::every]:
        with open(page, encoding="utf-8", errors="replace") as f:
            p = CodeExtractor()
            p.feed(f.read())
        rel = os.path.relpath(page, root)[: -len(".html")]
        dest = os.path.join(out, rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "w", encoding="utf-8") as f:
            f.write("".join(p.parts))
        written += 1
    print(written)
    return 0


if __name__ == "__main__":
    sys.exit(main())
