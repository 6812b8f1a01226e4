// Units of the session tree page's pure parts: step links, step counts over
// sub-agents, the deletion's rows and the limit of the "… more" row.
import { test } from "node:test";
import assert from "node:assert/strict";
import { linkHref, moreLimit, removedRows, stepsOf } from "../src/pages/sessiontreedata.ts";

test("a step's link opens its page, the file or id escaped as one part", () => {
  assert.equal(linkHref("shop", { tab: "files", file: "src/a b.go", line: 3 }), "#/p/shop/files/src%2Fa%20b.go");
  assert.equal(linkHref("my shop", { tab: "timeline", id: "ev/1" }), "#/p/my%20shop/timeline/ev%2F1");
  assert.equal(linkHref("shop", { tab: "git" }), "#/p/shop/git");
  assert.equal(linkHref("shop", undefined), undefined);
  assert.equal(linkHref("shop", { tab: "javascript:alert(1)" }), undefined);
});

test("steps count the sub-agents at every level; rows keep only counted buckets", () => {
  const leaf = (id, n, children = null) => ({ id, agent: id, start: "", end: "", nodes_total: n, nodes: [], children });
  assert.equal(stepsOf(leaf("a", 3, [leaf("b", 2, [leaf("c", 1)]), leaf("d", 0)])), 6);
  const r = { ok: true, dry_run: true, session: "cc-1", sessions: ["cc-1"], total: 3, removed: { agent_sessions: 1, trace: 2, claims: 0 } };
  assert.deepEqual(removedRows(r), [["agent_sessions", 1], ["trace", 2]]);
  assert.deepEqual([moreLimit(200), moreLimit(1000), moreLimit(3000)], [1000, 3000, 3000]);
});
