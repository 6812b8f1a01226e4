// Units of the Files page's pure parts: the tree nested from the flat rows of
// the filetree answer, the rows drawn for open folders and a filter, the
// file in the address, and a file's entries of the change history.
import { test } from "node:test";
import assert from "node:assert/strict";
import { buildTree, fileFromRest, foldersOf, historyOf, restOfFile, shownRows, allFolders } from "../src/pages/filestree.ts";

const rows = [
  { path: "go.mod" },
  { path: "lib/greet.go" },
  { path: "lib/inner/deep.go" },
  { path: "lib/a.go" },
  { path: "node_modules", dir: true, ex: true },
  { path: "build", dir: true, ex: true, ig: true },
  { path: ".gitignore" },
];
const drawn = (list) => list.map((r) => `${"  ".repeat(r.depth)}${r.kind === "folder" ? (r.open ? "v " : "> ") + r.name + "/" + r.total : r.name}`);

test("folders with rows come first, then the folder's own rows, each by name; totals count every row below", () => {
  const root = buildTree(rows);
  assert.equal(root.total, 7);
  assert.deepEqual(drawn(shownRows(root, new Set())), ["> lib/3", ".gitignore", "build", "go.mod", "node_modules"]);
  assert.deepEqual(drawn(shownRows(root, new Set(["lib", "lib/inner"]))), [
    "v lib/3",
    "  v inner/1",
    "    deep.go",
    "  a.go",
    "  greet.go",
    ".gitignore",
    "build",
    "go.mod",
    "node_modules",
  ]);
  // A closed parent hides an open child.
  assert.deepEqual(drawn(shownRows(root, new Set(["lib/inner"]))), ["> lib/3", ".gitignore", "build", "go.mod", "node_modules"]);
  assert.deepEqual(allFolders(root), ["lib", "lib/inner"]);
  // A folder listed whole stays an entry with its marks.
  const b = shownRows(root, new Set()).find((r) => r.path === "build");
  assert.equal(b.kind, "entry");
  assert.deepEqual(b.entry, { path: "build", dir: true, ex: true, ig: true });
});

test("a filter draws every matching entry with its whole path, case-folded, whatever is open", () => {
  const root = buildTree(rows);
  assert.deepEqual(drawn(shownRows(root, new Set(), " GO ")), ["lib/inner/deep.go", "lib/a.go", "lib/greet.go", "go.mod"]);
  assert.deepEqual(shownRows(root, new Set(["lib"]), "nothing"), []);
});

test("12,000 rows nest and draw in one pass each", () => {
  const many = [];
  for (let d = 0; d < 12; d++) for (let i = 0; i < 1000; i++) many.push({ path: `d${d}/f${String(i).padStart(4, "0")}.dat` });
  const root = buildTree(many);
  assert.equal(root.total, 12000);
  const open = shownRows(root, new Set(allFolders(root)));
  assert.equal(open.length, 12012);
  assert.equal(open[open.length - 1].path, "d9/f0999.dat");
});

test("the file in the address survives slashes, blanks and non-ASCII names; a broken escape opens nothing", () => {
  for (const f of ["lib/greet.go", "a b/ü.txt", "x%y"]) assert.equal(fileFromRest(restOfFile(f)), f);
  assert.equal(restOfFile("lib/greet.go"), "lib%2Fgreet.go");
  assert.equal(fileFromRest("%E0%A4%A"), "");
  assert.equal(fileFromRest(""), "");
  assert.deepEqual(foldersOf("a/b/c.go"), ["a", "a/b"]);
  assert.deepEqual(foldersOf("c.go"), []);
});

test("a file's history: the entries naming it, newest first as given, with its own diff", () => {
  const entries = [
    { id: "h3", ts: "", files: ["b.go", "a.go"], diffs: [{ file: "b.go", patch: "b" }, { file: "a.go", patch: "a", lines_added: 2 }] },
    { id: "h2", ts: "", files: ["b.go"], diffs: [{ file: "b.go" }] },
    { id: "h1", ts: "", files: ["a.go"], diffs: null },
  ];
  const mine = historyOf(entries, "a.go");
  assert.deepEqual(mine.map((x) => x.entry.id), ["h3", "h1"]);
  assert.deepEqual(mine[0].diff, { file: "a.go", patch: "a", lines_added: 2 });
  assert.deepEqual(mine[1].diff, { file: "a.go" });
  assert.deepEqual(historyOf(null, "a.go"), []);
});
