#!/usr/bin/env python3
"""Reference reading of Python files with Python's own ast module.

Reads file paths from standard input, one per line, and writes one JSON object
per file to standard output (JSON lines):

  {"file": path, "encoding": "utf-8", "parse_error": false,
   "imports": [statement text, ...],
   "symbols": [{"name", "kind", "line", "end_line", "def_line", "doc",
                "doc_literal", "value", "chained", "methods": [...]}, ...]}

What is listed mirrors what the index's Python reader reads: module-level
functions and classes (with the functions directly in a class body as
methods), module-level assignments to one plain name, and module-level
imports. Two differences of presentation are normalised here:

- "line" of a decorated definition is the line of its first decorator (the
  reader spans decorated definitions from the decorator); "def_line" keeps the
  line of the def or class keyword.
- "doc" is ast.get_docstring(clean=False) with white space stripped at both
  ends but not dedented; "doc_literal" is the source text of the docstring
  literal, so that differences caused by escapes, prefixes or implicit
  concatenation can be told apart.

A file that does not parse gets "parse_error": true and no symbols.
Test tool only; not part of the program.
"""

import ast
import io
import json
import sys
import tokenize
import warnings


class Source:
    """The decoded source with the byte offset of each line start, for cutting
    node texts (ast.get_source_segment splits the whole text on every call)."""

    def __init__(self, text):
        self.data = text.encode("utf-8")
        self.starts = [0]
        for i, b in enumerate(self.data):
            if b == 0x0A:
                self.starts.append(i + 1)


def segment(src, node):
    if node is None or getattr(node, "end_lineno", None) is None:
        return ""
    # ast columns are UTF-8 byte offsets within the line.
    a = src.starts[node.lineno - 1] + node.col_offset
    b = src.starts[node.end_lineno - 1] + node.end_col_offset
    return src.data[a:b].decode("utf-8", "replace")


def first_line(node):
    decorators = getattr(node, "decorator_list", None) or []
    if decorators:
        return min(d.lineno for d in decorators)
    return node.lineno


def docstring(src, node):
    doc = ast.get_docstring(node, clean=False)
    literal = ""
    body = getattr(node, "body", None) or []
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
        literal = segment(src, body[0].value)
    return (doc.strip() if doc is not None else ""), literal


def definition(src, node, kind):
    doc, literal = docstring(src, node)
    out = {
        "name": node.name,
        "kind": kind,
        "line": first_line(node),
        "end_line": node.end_lineno,
        "def_line": node.lineno,
        "doc": doc,
        "doc_literal": literal,
    }
    if kind == "class":
        methods = []
        for child in node.body:
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                methods.append(definition(src, child, "method"))
        out["methods"] = methods
    return out


def variable(src, node):
    if isinstance(node, ast.Assign):
        target = node.targets[0]
        chained = len(node.targets) > 1
        value = node.value
    else:  # ast.AnnAssign
        target = node.target
        chained = False
        value = node.value
    if not isinstance(target, ast.Name):
        return None
    return {
        "name": target.id,
        "kind": "variable",
        "line": node.lineno,
        "end_line": node.end_lineno,
        "def_line": node.lineno,
        "value": segment(src, value).strip() if value is not None else "",
        "chained": chained,
    }


def describe(path):
    out = {"file": path, "encoding": "", "parse_error": False, "imports": [], "symbols": []}
    try:
        with open(path, "rb") as f:
            raw = f.read()
        encoding, _ = tokenize.detect_encoding(io.BytesIO(raw).readline)
        out["encoding"] = encoding
        src = Source(raw.decode(encoding))
        tree = ast.parse(raw, filename=path)
    except (SyntaxError, ValueError, UnicodeDecodeError, LookupError) as e:
        out["parse_error"] = True
        out["error"] = "%s: %s" % (type(e).__name__, e)
        return out
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out["symbols"].append(definition(src, node, "function"))
        elif isinstance(node, ast.ClassDef):
            out["symbols"].append(definition(src, node, "class"))
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            v = variable(src, node)
            if v is not None:
                out["symbols"].append(v)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            out["imports"].append(segment(src, node).strip())
    return out


def main():
    warnings.simplefilter("ignore")
    for line in sys.stdin:
        path = line.rstrip("\n")
        if path:
            sys.stdout.write(json.dumps(describe(path), ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
