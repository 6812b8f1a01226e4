# The connect assets hash of a folder on disk: over every file but
# .gitattributes, in byte order of the relative names: name, NUL, decimal
# length, NUL, content with CR LF turned into LF; the first 12 hex digits of
# the SHA-256.
import hashlib, os, sys

root = sys.argv[1]
names = []
for dirpath, _, files in os.walk(root):
    for f in files:
        if f == ".gitattributes":
            continue
        names.append(os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/"))
h = hashlib.sha256()
for n in sorted(names, key=lambda s: s.encode()):
    data = open(os.path.join(root, n), "rb").read().replace(b"\r\n", b"\n")
    h.update(n.encode() + b"\0" + str(len(data)).encode() + b"\0" + data)
print(h.hexdigest()[:12])
