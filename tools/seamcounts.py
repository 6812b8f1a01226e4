#!/usr/bin/env python3
"""Counts of the wiring's debts in a source tree, by pattern (a guide, not a
proof): public set... functions that only tests call (declared in a header
outside testing/, called from no other non-test source), g-globals and leaked
mutable singletons ("static T* x = new T", not const) in non-test code, and the
skip guards of the tests (GTEST_SKIP, which always skips, and ZV_SKIP_MISSING,
which fails under ZV_TEST_REQUIRE=all). A global or singleton whose declaration
carries its reason (a comment saying "Process-wide" in the lines that run
without a blank one up to it) is decided: it is counted apart, so the first
counts say what is still undecided.
Usage: tools/seamcounts.py [tree] [-v | -vv (the decided ones too)]"""
import os, re, sys

root = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith('-') else '.'
verbose = '-v' in sys.argv or '-vv' in sys.argv
src = os.path.join(root, 'src')

def files(exts):
    for d, _, fs in os.walk(src):
        for f in fs:
            if f.endswith(exts):
                yield os.path.join(d, f)

def is_test(p):
    return p.endswith('_test.cpp') or '/testing/' in p or p.endswith('_test.h')

def blank(m):
    # Same length and the same line breaks, so offsets keep their lines.
    return re.sub(r'[^\n]', ' ', m.group(0))

def strip(text):
    text = re.sub(r'/\*.*?\*/', blank, text, flags=re.S)
    text = re.sub(r'//[^\n]*', blank, text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', lambda m: '"' + ' ' * (len(m.group(0)) - 2) + '"', text)

raw = {p: open(p, encoding='utf-8', errors='replace').read() for p in files(('.cpp', '.h'))}
texts = {p: strip(r) for p, r in raw.items()}

def has_reason(p, offset):
    """Whether the lines from the last blank one up to the declaration at
    offset (its own line included) say "Process-wide"."""
    lines = raw[p].split('\n')
    i = raw[p].count('\n', 0, offset)
    end = i
    while i > 0 and lines[i - 1].strip():
        i -= 1
    return any('Process-wide' in l for l in lines[i:end + 1])

# Public set... functions: declared in a header outside testing/.
decl = re.compile(r'^\s*(?:[\w:<>,]+\s+)+\*?&?(set[A-Z]\w*)\s*\(', re.M)
public = {}
for p, t in texts.items():
    if p.endswith('.h') and not is_test(p):
        for m in decl.finditer(t):
            public.setdefault(m.group(1), p)
test_only = []
for name, hdr in sorted(public.items()):
    call = re.compile(r'\b' + name + r'\s*\(')
    prod = sum(len(call.findall(t)) for p, t in texts.items() if not is_test(p) and not p.endswith('.h'))
    defs = sum(len(re.findall(r'^[A-Za-z][^\n;=(]*\b' + name + r'\s*\(', t, re.M))
               for p, t in texts.items() if not is_test(p) and p.endswith('.cpp'))
    tests = sum(len(call.findall(t)) for p, t in texts.items() if is_test(p))
    if prod - defs <= 0 and tests > 0:
        test_only.append((name, hdr))

# At namespace scope: unindented (namespaces are not indented), so a local
# variable that happens to start with g is not one.
glob = re.compile(r'^(?=\S)(?:static\s+|inline\s+|thread_local\s+)*(?:const\s+)?[\w:<>, ]+[\s\*&]+(g[A-Z]\w*)\s*(?:=|;|\{|\()', re.M)
# A name's first match in its file is its declaration (the pattern also
# matches some uses, such as "return gX;"); a constant one is left out, and an
# extern one is counted where it is defined.
first = {}
for p, t in texts.items():
    if is_test(p):
        continue
    for m in glob.finditer(t):
        if re.match(r'^\s*extern\b', t[m.start():m.end()]):
            continue
        const = re.match(r'^\s*(?:static\s+)?const(?:expr)?\b', t[m.start():m.end()])
        first.setdefault((m.group(1), p), None if const else m.start(1))
globals_all = sorted((n, p, has_reason(p, at)) for (n, p), at in first.items() if at is not None)
leak = re.compile(r'static\s+(?!const\b|constexpr\b)[^;=]*=\s*\*?\s*new\b(?!\s+const\b)')
leaks_all = [(p, ' '.join(m.group(0).split()), has_reason(p, m.end()))
             for p, t in texts.items() if not is_test(p) for m in leak.finditer(t)]
globals_ = [(n, p) for n, p, r in globals_all if not r]
leaks = [(p, s) for p, s, r in leaks_all if not r]
decided = [(n, p) for n, p, r in globals_all if r] + [(s, p) for p, s, r in leaks_all if r]
skips = 0
missing = 0
for d, _, fs in list(os.walk(src)) + list(os.walk(os.path.join(root, 'tests'))):
    if 'node_modules' in d:
        continue
    for f in fs:
        if f.endswith(('.cpp', '.h')):
            t = strip(open(os.path.join(d, f), errors='replace').read())
            skips += len(re.findall(r'\bGTEST_SKIP\s*\(', t))
            missing += len(re.findall(r'\bZV_SKIP_MISSING\s*\(', t))

print(f'public set... functions only tests call: {len(test_only)}')
if verbose:
    for n, h in test_only: print('   ', n, os.path.relpath(h, root))
print(f'g-globals (non-test, mutable, undecided): {len(globals_)}')
if verbose:
    for n, p in globals_: print('   ', n, os.path.relpath(p, root))
print(f'leaked mutable singletons (static ... = new, undecided): {len(leaks)}')
if verbose:
    for p, s in leaks: print('   ', os.path.relpath(p, root), s[:70])
print(f'process-wide, with reason: {len(decided)}')
if '-vv' in sys.argv:
    for n, p in decided: print('   ', os.path.relpath(p, root), n[:70])
print(f'GTEST_SKIP guards: {skips}')
print(f'ZV_SKIP_MISSING guards: {missing}')
