// Units of the Docs and Code maps pages' pure parts: how a section value is
// shown and which code map states keep the list polling.
import { test } from "node:test";
import assert from "node:assert/strict";
import { codemapMoving, sectionText } from "../src/pages/docsdata.ts";

test("section values: texts as they are, other values as indented JSON", () => {
  const cases = [
    ["plain\ntext", "plain\ntext"],
    [["a", "b"], '[\n  "a",\n  "b"\n]'],
    [{ x: 1 }, '{\n  "x": 1\n}'],
    [3, "3"],
    [null, "null"],
  ];
  for (const [v, want] of cases) assert.equal(sectionText(v), want, JSON.stringify(v));
});

test("code maps: new, pending and resolving maps move; done and error ones rest", () => {
  const cases = [
    [{}, true],
    [{ status: "" }, true],
    [{ status: "pending" }, true],
    [{ status: "resolving" }, true],
    [{ status: "done" }, false],
    [{ status: "error" }, false],
  ];
  for (const [m, want] of cases) assert.equal(codemapMoving(m), want, JSON.stringify(m));
});
