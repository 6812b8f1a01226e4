#!/usr/bin/env python3
"""Writes and checks the unity groups of the build (cmake/unitygroups.cmake).

A unity group is compiled as one object: the generated source includes each
member in turn, so the members share one parse of the precompiled header and
one instantiation of the templates they all use (nlohmann/json, fmt, the
standard containers), which is most of an object's compile time.

Members of one group must not define the same name with internal linkage
(a name in an unnamed namespace or declared `static` at namespace scope, a
macro): in one object two such definitions clash, or worse, two functions of
one name but different parameters become overloads and a call may pick the
other file's. The groups are therefore made so that no two members share
such a name; universal-ctags lists each source's names.

A source in no group is compiled alone, so a new source builds before the
groups are written again.

The sources the front program takes (cmake/unityfront.txt) share groups only
with one another, so the front links the same code as without the groups.

Usage:
  unitygroups.py [--front BUILD]  write cmake/unitygroups.cmake from the sources
                                  (and cmake/unityfront.txt from BUILD/zorvane.map)
  unitygroups.py --check          check every group of the written file (exit 1 on a clash)
"""
import collections
import glob
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "cmake", "unitygroups.cmake")
# At most this many sources, and this many bytes of them, per group: sixteen
# instead of eight cut about a tenth of the compile's processor time; larger
# groups save little more and make a one-file rebuild and the compiler's
# memory grow (a group of sixteen takes about 750 MB).
MAX_FILES = 16
MAX_BYTES = 320_000
FRONT = os.path.join(ROOT, "cmake", "unityfront.txt")
FRONT_HEAD = (
    "# The areas' sources the front program takes (tools/unitygroups.py --front BUILD\n"
    "# reads them from BUILD/zorvane.map). They share unity groups only with one\n"
    "# another: a unity object joins its members' static initialisers into one\n"
    "# function, which keeps every member's code and shared libraries alive in\n"
    "# the front once it takes the object.\n"
)
FRONT_BUILD = None
GTEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "INSTANTIATE_TEST_SUITE_P"}


def client_files():
    """The sources of the client words' library (zv_client in src/CMakeLists.txt), not the entry area's."""
    text = open(os.path.join(ROOT, "src", "CMakeLists.txt")).read()
    m = re.search(r"set\(zv_client_files\s+(.*?)\)", text, re.S)
    return {"entry/" + f for f in m.group(1).split()} if m else set()


def shared_testing():
    """The test helpers each area builds once for the tests of several areas
    (zv_area's SHARED_TESTING in src/CMakeLists.txt), relative to src/: they
    compile alone, in no group."""
    text = open(os.path.join(ROOT, "src", "CMakeLists.txt")).read()
    out = set()
    for m in re.finditer(r"zv_area\((\w+)\b([^)]*)\)", text):
        args = m.group(2).split()
        if "SHARED_TESTING" in args:
            for f in args[args.index("SHARED_TESTING") + 1 :]:
                if f.isupper():
                    break
                out.add(f"{m.group(1)}/testing/{f}")
    return out


def targets():
    """The areas' targets and their sources, relative to src/, as cmake/zv_area.cmake makes them,
    and the client words' library."""
    out = {}
    shared = shared_testing()
    client = client_files()
    if client:
        out["zv_client"] = sorted(client)
    for d in sorted(glob.glob(os.path.join(ROOT, "src", "*", ""))):
        area = os.path.basename(d.rstrip("/"))
        cpps = sorted(os.path.relpath(p, os.path.join(ROOT, "src")) for p in glob.glob(d + "*.cpp"))
        tests = [c for c in cpps if c.endswith("_test.cpp")]
        tests += sorted(os.path.relpath(p, os.path.join(ROOT, "src")) for p in glob.glob(d + "testing/*.cpp"))
        tests = [c for c in tests if c not in shared]
        libs = [c for c in cpps if not c.endswith("_test.cpp") and c not in client]
        if libs:
            out["zv_" + area] = libs
        if tests:
            out[area + "_test"] = tests
    return out


def front_files(groups):
    """The sources the front program takes, from the link map of a build
    (BUILD/zorvane.map): a member of a unity group it takes counts for all
    of the group's members."""
    path = os.path.join(FRONT_BUILD, "zorvane.map") if FRONT_BUILD else None
    if path is None or not os.path.exists(path):
        return read_front_list()
    taken = set()
    by_group = {name: members for name, members in groups}
    for m in re.finditer(r"libzv_(\w+)\.a\(([^)]+)\.o\)", open(path).read()):
        area, obj = m.group(1), m.group(2)
        g = re.fullmatch(r"unity_(.+)_cxx\.cxx", obj)
        if g:
            taken |= set(by_group.get(g.group(1), []))
        elif obj.endswith(".cpp"):
            area = "entry" if area == "client" else area
            taken.add(f"{area}/{obj}")
    with open(FRONT, "w") as f:
        f.write(FRONT_HEAD + "".join(t + "\n" for t in sorted(taken)))
    return taken


def read_front_list():
    if not os.path.exists(FRONT):
        return set()
    return {l.strip() for l in open(FRONT) if l.strip() and not l.startswith("#")}


def written_groups():
    text = open(OUT).read() if os.path.exists(OUT) else ""
    return [(m.group(1), m.group(2).split()) for m in re.finditer(r"zv_unity_group\(([\w.]+)\n(.*?)\)", text, re.S)]


def read_tags(paths):
    """ctags' tags of the given sources and headers (relative to src/), by path."""
    try:
        res = subprocess.run(
            ["ctags", "--output-format=json", "--fields=+nsSZKE", "--fields-c++=+{properties}", "--kinds-c++=+p", "-f", "-", "-L", "-"],
            input="\n".join(os.path.join(ROOT, "src", p) for p in paths),
            capture_output=True,
            text=True,
            check=True,
        )
    except FileNotFoundError:
        sys.exit("unitygroups: universal-ctags (ctags) is needed; scripts/setup installs it")
    by_path = collections.defaultdict(list)
    for line in res.stdout.splitlines():
        t = json.loads(line)
        if t.get("_type") == "tag":
            by_path[os.path.relpath(t["path"], os.path.join(ROOT, "src"))].append(t)
    return by_path


def namespace_names(tags, internal):
    """The namespace-scope names of a file's tags: those of internal linkage
    (an unnamed namespace, `static`, a macro of a source) or the others."""
    names = set()
    for t in tags:
        if "anonymous" in t.get("extras", ""):
            continue
        kind = t["kind"]
        if kind == "macro":
            if internal:
                names.add(t["name"])
            continue
        if kind in ("namespace", "member", "enumerator", "local", "parameter", "header"):
            continue
        if kind == "prototype" and internal:
            continue
        if t.get("scopeKind") not in (None, "namespace"):
            continue
        scope = t.get("scope", "")
        own = bool(t.get("file") or "__anon" in scope or "static" in t.get("properties", ""))
        if own == internal:
            names.add(t["name"])
    # ctags reads a GoogleTest case as a function named after its macro.
    return names - GTEST_MACROS


# A constant at namespace scope (internal linkage even outside an unnamed
# namespace); ctags misses some of them (a braced initialiser).
CONSTANT = re.compile(r"^(?:static\s+)?(?:inline\s+)?(?:constexpr|const)\b[^=;(){}]*?\b(\w+)\s*(?:\[[^\]]*\]\s*)?[={]", re.M)


def constants(rel):
    with open(os.path.join(ROOT, "src", rel), encoding="utf-8", errors="replace") as f:
        return set(CONSTANT.findall(f.read()))


# A using-declaration at namespace scope brings a name into it; two of the same
# name are allowed when they name it alike, a using-declaration and a
# definition of that name are not, and neither are two that name it through
# different paths (they may bring two functions of one signature, and a call
# is then ambiguous).
USING = re.compile(r"^using (?:typename )?([\w:]+::(\w+));", re.M)


def usings(rel):
    """The names a file's using-declarations bring in, with the paths they name."""
    with open(os.path.join(ROOT, "src", rel), encoding="utf-8", errors="replace") as f:
        found = collections.defaultdict(set)
        for target, name in USING.findall(f.read()):
            found[name].add(target)
        return found


# A type alias at namespace scope. Two members may both declare one alias
# when it names the same type: in one object that is a redeclaration of the
# same name, which C++ allows and which cannot change what any call picks.
ALIAS = re.compile(r"^using (\w+) = ([^;]+);", re.M)


def aliases(rel):
    with open(os.path.join(ROOT, "src", rel), encoding="utf-8", errors="replace") as f:
        return {n: " ".join(t.split()) for n, t in ALIAS.findall(f.read())}


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(rel, cache={}):
    """The project headers a file includes, directly or through others."""
    if rel in cache:
        return cache[rel]
    cache[rel] = set()
    found = set()
    try:
        text = open(os.path.join(ROOT, "src", rel), encoding="utf-8", errors="replace").read()
    except OSError:
        return found
    for inc in INCLUDE.findall(text):
        if os.path.exists(os.path.join(ROOT, "src", inc)):
            found.add(inc)
            found |= includes(inc)
    cache[rel] = found
    return found


class Sources:
    """For each source, its own names of internal linkage and the names of
    external linkage its project headers declare."""

    def __init__(self, files):
        heads = set()
        for f in files:
            heads |= includes(f)
        tags = read_tags(sorted(set(files) | heads))
        head_names = {h: namespace_names(tags.get(h, []), False) | constants(h) for h in heads}
        self.own = {f: namespace_names(tags.get(f, []), True) | constants(f) for f in files}
        head_aliases = {h: aliases(h) for h in heads}
        self.aliases = {}
        for f in files:
            known = aliases(f)
            for h in includes(f):
                known.update(head_aliases[h])
            self.aliases[f] = known
        self.seen = {}
        self.used = {}
        for f in files:
            self.used[f] = usings(f)
            seen = set(self.used[f])
            for h in includes(f):
                seen |= head_names[h]
            self.seen[f] = seen

    def clash(self, a, b):
        """The names that clash when a and b are in one object."""
        names = (self.own[a] & (self.own[b] | self.seen[b])) | (self.own[b] & self.seen[a])
        same = {n for n in names if n in self.aliases[a] and self.aliases[a][n] == self.aliases[b].get(n)}
        apart = {n for n in self.used[a].keys() & self.used[b].keys() if self.used[a][n] != self.used[b][n]}
        return (names - same) | apart


def make_groups(files, front):
    src = Sources(files)
    groups = []  # [bytes, members]
    for rel in files:
        side = rel in front
        size = os.path.getsize(os.path.join(ROOT, "src", rel))
        for g in groups:
            if (g[1][0] in front) != side:
                continue
            if len(g[1]) < MAX_FILES and g[0] + size <= MAX_BYTES and not any(src.clash(rel, m) for m in g[1]):
                g[0] += size
                g[1].append(rel)
                break
        else:
            groups.append([size, [rel]])
    return [g[1] for g in groups]


def write():
    lines = [
        "# Unity groups of the areas' targets, written by tools/unitygroups.py (run it",
        "# again after adding or renaming sources; a source in no group is compiled",
        "# alone). The members of a group share no name of internal linkage.",
    ]
    front = front_files(written_groups())
    for tgt, files in targets().items():
        for i, members in enumerate(make_groups(files, front)):
            if len(members) < 2:
                continue
            lines.append(f"zv_unity_group({tgt}.{i}")
            lines += [f"  {m}" for m in members]
            lines.append(")")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


def check():
    groups = written_groups()
    front = read_front_list()
    missing = sorted({rel for _, ms in groups for rel in ms if not os.path.exists(os.path.join(ROOT, "src", rel))})
    src = Sources(sorted({rel for _, ms in groups for rel in ms} - set(missing)))
    bad = 0
    for name, members in groups:
        members = [m for m in members if m not in missing]
        if len({m in front for m in members}) > 1:
            bad += 1
            print(f"{name}: mixes sources the front program takes with others")
        for i, a in enumerate(members):
            for b in members[i + 1 :]:
                for n in sorted(src.clash(a, b)):
                    bad += 1
                    print(f"{name}: '{n}' of src/{a} clashes with src/{b}")
    for rel in missing:
        print(f"src/{rel} is in a unity group but no longer exists")
    if bad or missing:
        print("run tools/unitygroups.py to write the groups again")
        return 1
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--check" in args:
        sys.exit(check())
    if "--front" in args:
        FRONT_BUILD = args[args.index("--front") + 1]
    write()
