// Units of the Git page's pure parts: the lane drawing of a history answer,
// the kinds of a patch's lines, and the git words of the page's actions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { actionArgs, graphRows, patchLines } from "../src/pages/gitgraph.ts";

const c = (hash, parents, lane, color, slots) => ({ hash, short: hash, parents, refs: "", subject: hash, author: "a", date: "", ts: 0, lane, color, slots });

test("a merge: the second parent bends out, its line bends back where lane 0 expects the same commit", () => {
  // The answer of the daemon for M(A, B), B(O), A(O), O(R), R.
  const rows = graphRows([
    c("m", ["a", "b"], 0, 0, [0, 1]),
    c("b", ["o"], 1, 1, [0, 1]),
    c("a", ["o"], 0, 0, [0, 1]),
    c("o", ["r"], 0, 0, [0, -1]),
    c("r", null, 0, 0, [-1, -1]),
  ]);
  const segs = (r, half) => r.segs.filter((s) => s.half === half).map((s) => [s.from, s.to, s.color]);
  assert.deepEqual(segs(rows[0], "top"), []);
  assert.deepEqual(segs(rows[0], "bottom"), [[0, 0, 0], [0, 1, 1]]);
  assert.equal(rows[0].merge, true);
  assert.deepEqual(segs(rows[1], "top"), [[0, 0, 0], [1, 1, 1]]);
  assert.deepEqual(segs(rows[3], "top"), [[0, 0, 0], [1, 0, 1]]);
  assert.deepEqual(segs(rows[3], "bottom"), [[0, 0, 0]]);
  assert.deepEqual(segs(rows[4], "bottom"), []);
  assert.deepEqual(rows.map((r) => r.lane), [0, 1, 0, 0, 0]);
});

test("a linear history is one straight lane; a root ends it", () => {
  const rows = graphRows([c("c", ["b"], 0, 0, [0]), c("b", ["a"], 0, 0, [0]), c("a", null, 0, 0, [-1])]);
  assert.deepEqual(rows.map((r) => r.segs.length), [1, 2, 1]);
  assert.equal(rows[2].segs[0].half, "top");
});

test("patch lines by kind; actions as git words", () => {
  const kinds = patchLines("diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n ctx\n").map((l) => l.kind);
  assert.deepEqual(kinds, ["head", "head", "head", "hunk", "del", "add", "ctx"]);
  assert.deepEqual(patchLines(""), []);
  assert.deepEqual(actionArgs("stage"), ["add", "--", "."]);
  assert.deepEqual(actionArgs("commit", "fix it"), ["commit", "-m", "fix it"]);
  assert.equal(actionArgs("commit", "  "), null);
  assert.deepEqual(actionArgs("upstream", " origin/main "), ["branch", "--set-upstream-to=origin/main"]);
  assert.deepEqual(actionArgs("pull"), ["pull"]);
});
