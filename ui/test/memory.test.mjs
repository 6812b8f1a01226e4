// Units of the Checkpoints and Facts pages' pure parts: the topic choices and
// the word lists of the fact form.
import { test } from "node:test";
import assert from "node:assert/strict";
import { topicsOf, wordList } from "../src/pages/memorydata.ts";

test("topics: each once, sorted, records without one left out", () => {
  assert.deepEqual(topicsOf([{ topic: "pricing" }, {}, { topic: "checkout" }, { topic: "pricing" }, { topic: "" }]), ["checkout", "pricing"]);
  assert.deepEqual(topicsOf([]), []);
});

test("word lists: commas and spaces split, empty parts dropped", () => {
  const cases = [
    ["", []],
    ["Total", ["Total"]],
    [" Total, ApplyDiscount ,,Cart.Add ", ["Total", "ApplyDiscount", "Cart.Add"]],
    ["a\nb\tc", ["a", "b", "c"]],
  ];
  for (const [text, want] of cases) assert.deepEqual(wordList(text), want, JSON.stringify(text));
});
