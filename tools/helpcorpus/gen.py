#!/usr/bin/env python3
"""Builds the help assistant's corpus from docs/help/*.md and checks it.

    gen.py <docs/help> <ui/src/lang> <out/help.json>

A source file starts with "name: value" lines (src: docs|app, sec: the
chapter or dashboard area, url: for a chapter, default "/docs#<sec>",
route: the dashboard page of an area), then a blank line and its sections.
"## " opens a section with its title; the paragraphs follow, separated by
blank lines. A paragraph (or a title) is either a line "@key" naming a text of
the dashboard's language packs (its key in the corpus is "app.<key>", its
translations are the packs' own), or English lines followed by a line "it: "
with the Italian text (its key is "site.<sec>.<n>.<i>", the title's
"site.<sec>.<n>.title").

Refused, with the file and line: an id that breaks "<src>-<sec>-<n>", a pack
key missing from any pack, a text without its Italian, a dashboard page of
ui/src/pages.ts with a module but no section routed to it, an unknown header.
"""
import json
import os
import re
import sys

LANGS = ["de", "en", "es", "fr", "it", "pt"]
ID_RE = re.compile(r"^(docs|app)-[a-z0-9]+-(0|[1-9][0-9]*)$")
SEC_RE = re.compile(r"^[a-z0-9]+$")


class Fail(Exception):
    pass


def pack_text(pack, key):
    v = pack
    for part in key.split("."):
        if not isinstance(v, dict) or part not in v:
            return None
        v = v[part]
    return v if isinstance(v, str) else None


def read_packs(lang_dir):
    packs = {}
    for code in LANGS:
        with open(os.path.join(lang_dir, code + ".json"), encoding="utf-8") as f:
            packs[code] = json.load(f)
    return packs


def routed_pages(lang_dir):
    """Ids of the pages of ui/src/pages.ts that have a module."""
    path = os.path.join(os.path.dirname(lang_dir), "pages.ts")
    text = open(path, encoding="utf-8").read()
    out = []
    for m in re.finditer(r'id:\s*"([a-z0-9]+)".*?module:\s*(null|"[^"]*")', text, re.S):
        if m.group(2) != "null":
            out.append(m.group(1))
    return out


class Builder:
    def __init__(self, packs):
        self.packs = packs
        self.chunks = []
        self.tr = {}
        self.counts = {}

    def keyed(self, where, lines, site_key):
        """One text: a pack key, or English with its Italian."""
        if len(lines) == 1 and lines[0].startswith("@"):
            key = lines[0][1:].strip()
            texts = {c: pack_text(self.packs[c], key) for c in LANGS}
            missing = [c for c in LANGS if not texts[c]]
            if missing:
                raise Fail(f"{where}: the key {key} is missing from the packs {', '.join(missing)}")
            k = "app." + key
            self.tr[k] = {c: texts[c] for c in LANGS if c != "en"}
            return {"k": k, "t": texts["en"]}
        en, it, in_it = [], [], False
        for ln in lines:
            if ln.startswith("it: "):
                if in_it:
                    raise Fail(f"{where}: two Italian texts")
                in_it = True
                it.append(ln[4:].strip())
            elif in_it:
                it.append(ln.strip())
            else:
                en.append(ln.strip())
        if not en:
            raise Fail(f"{where}: a text without English")
        if not it or not " ".join(it).strip():
            raise Fail(f"{where}: the text has no Italian (\"it: \" line)")
        self.tr[site_key] = {"it": " ".join(it)}
        return {"k": site_key, "t": " ".join(en)}

    def add_file(self, path):
        name = os.path.basename(path)
        lines = open(path, encoding="utf-8").read().split("\n")
        head = {}
        i = 0
        while i < len(lines) and lines[i].strip():
            m = re.match(r"^([a-z]+):\s*(.*)$", lines[i])
            if not m or m.group(1) not in ("src", "sec", "url", "route"):
                raise Fail(f"{name}:{i + 1}: not a header line: {lines[i]!r}")
            head[m.group(1)] = m.group(2).strip()
            i += 1
        src, sec = head.get("src", ""), head.get("sec", "")
        if src not in ("docs", "app") or not SEC_RE.match(sec):
            raise Fail(f"{name}: needs 'src: docs|app' and 'sec: <a-z0-9>'")
        url = head.get("url", "/docs#" + sec if src == "docs" else "")
        route = head.get("route", "")
        # Sections: "## title" then paragraphs.
        sections = []
        for no, ln in enumerate(lines[i:], start=i + 1):
            if ln.startswith("## "):
                sections.append({"line": no, "title": [ln[3:].strip()], "paras": [[]], "title_open": True})
            elif not sections:
                if ln.strip():
                    raise Fail(f"{name}:{no}: text before the first section")
            elif not ln.strip():
                sections[-1]["title_open"] = False
                if sections[-1]["paras"][-1]:
                    sections[-1]["paras"].append([])
            elif sections[-1]["title_open"] and ln.startswith("it: "):
                sections[-1]["title"].append(ln)
            else:
                sections[-1]["title_open"] = False
                sections[-1]["paras"][-1].append(ln)
        for s in sections:
            n = self.counts.get((src, sec), 0)
            self.counts[(src, sec)] = n + 1
            cid = f"{src}-{sec}-{n}"
            if not ID_RE.match(cid):
                raise Fail(f"{name}:{s['line']}: the id {cid} breaks the <src>-<sec>-<n> rule")
            where = f"{name}:{s['line']}"
            chunk = {"id": cid, "src": src, "sec": sec,
                     "title": self.keyed(where, s["title"], f"site.{sec}.{n}.title")}
            if url:
                chunk["url"] = url
            if route:
                chunk["route"] = route
            parts = [p for p in s["paras"] if p]
            if not parts:
                raise Fail(f"{where}: a section without text")
            chunk["parts"] = [self.keyed(where, p, f"site.{sec}.{n}.{j}") for j, p in enumerate(parts)]
            self.chunks.append(chunk)

    def check_ids(self):
        seen = set()
        for c in self.chunks:
            if c["id"] in seen:
                raise Fail(f"the id {c['id']} is used twice")
            seen.add(c["id"])


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    src_dir, lang_dir, out = sys.argv[1:]
    try:
        b = Builder(read_packs(lang_dir))
        files = sorted(f for f in os.listdir(src_dir) if f.endswith(".md"))
        # The chapters first, then the dashboard areas.
        files.sort(key=lambda f: (0 if f.startswith("docs-") else 1, f))
        for f in files:
            b.add_file(os.path.join(src_dir, f))
        b.check_ids()
        routed = {c.get("route") for c in b.chunks if c.get("route")}
        missing = [p for p in routed_pages(lang_dir) if p not in routed]
        if missing:
            raise Fail("dashboard pages without a help section: " + ", ".join(missing))
    except (Fail, OSError, ValueError) as e:
        print(f"help corpus: {e}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(out), exist_ok=True)
    text = json.dumps({"chunks": b.chunks, "tr": b.tr}, ensure_ascii=False, separators=(",", ":"))
    old = open(out, encoding="utf-8").read() if os.path.exists(out) else None
    if old != text:
        with open(out + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
