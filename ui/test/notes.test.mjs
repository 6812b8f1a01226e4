// Units of the Notes, Decisions, Traps and Activity pages' pure parts: the
// note list's query, a form note's saved answers, the trap mark counts and
// the activity page's paging.
import { test } from "node:test";
import assert from "node:assert/strict";
import { answerText, markCounts, newerOffset, noteListQuery, olderOffset, savedAnswers } from "../src/pages/notesdata.ts";

test("note list query: all kinds and blanks left out, the day grouping named", () => {
  assert.deepEqual(noteListQuery("all", "  ", false), { kind: undefined, query: undefined, group_by: undefined });
  assert.deepEqual(noteListQuery("decision", " open task ", true), { kind: "decision", query: "open task", group_by: "day" });
});

test("saved answers: only of htmlform notes whose content holds them", () => {
  const cases = [
    [{ format: "htmlform", content: JSON.stringify({ html: "<input name=a>", answers: { a: "x", b: ["1", "2"] } }) }, { a: "x", b: ["1", "2"] }],
    [{ format: " HTMLForm ", content: "not json" }, {}],
    [{ format: "md", content: JSON.stringify({ answers: { a: 1 } }) }, {}],
    [{ format: "htmlform", content: JSON.stringify({ html: "x" }) }, {}],
    [{ format: "htmlform" }, {}],
  ];
  for (const [note, want] of cases) assert.deepEqual(savedAnswers(note), want, JSON.stringify(note));
  assert.equal(answerText(["a", "b"]), "a, b");
  assert.equal(answerText(true), "✓");
  assert.equal(answerText(null), "");
});

test("trap marks: counted in order, worst first", () => {
  assert.deepEqual(markCounts([{ mark: "ok" }, { mark: "missing" }, { mark: "ok" }, { mark: "other" }]), [
    ["missing", 1],
    ["approx", 0],
    ["text", 0],
    ["ok", 2],
  ]);
});

test("activity paging: older follows the route's next offset, newer steps back", () => {
  assert.equal(olderOffset(10), 10);
  assert.equal(olderOffset(0), undefined);
  assert.equal(olderOffset(undefined), undefined);
  assert.equal(newerOffset(0, 20), undefined);
  assert.equal(newerOffset(20, 20), 0);
  assert.equal(newerOffset(10, 20), 0);
  assert.equal(newerOffset(45, 20), 25);
});
