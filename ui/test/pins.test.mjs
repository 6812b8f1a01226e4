import { test } from "node:test";
import assert from "node:assert/strict";
import { formatPins, parsePins, pinsKey, shownPins, togglePin, defaultPins } from "../src/core/pins.ts";

test("the pins key of a project id", () => {
  const long = "p".repeat(100);
  const cases = [
    ["shop", "pins:shop"],
    ["team/app", "pins:team_app"],
    ["my app\tx", "pins:my_app_x"],
    ["müll-äpfel", "pins:m_ll-_pfel"],
    ["日本", "pins:__"], // one "_" per character, not per byte
    ["😀x", "pins:_x"],
    ["a.b@c_d-e", "pins:a.b@c_d-e"],
    [long, "pins:" + "p".repeat(80)],
    ["/".repeat(100), "pins:" + "_".repeat(80)],
  ];
  for (const [id, key] of cases) {
    assert.equal(pinsKey(id), key, id);
    assert.match(pinsKey(id), /^pins:[A-Za-z0-9_.@-]{1,80}$/, id);
  }
});

test("stored lists: default, none, kept unknown ids", () => {
  assert.deepEqual(parsePins(undefined), ["journal", "docs", "decisions", "notes"]);
  assert.deepEqual(parsePins(""), [...defaultPins]);
  assert.deepEqual(parsePins("-"), []);
  assert.deepEqual(parsePins("search,later9,index"), ["search", "later9", "index"]);
  assert.equal(formatPins([]), "-");
  assert.equal(formatPins(["search", "index"]), "search,index");
  // A page this build lacks stays in the list, in its place, and is not shown.
  const list = togglePin(parsePins("later9,search"), "index");
  assert.equal(formatPins(list), "later9,search,index");
  assert.deepEqual(shownPins(list, (id) => id !== "later9"), ["search", "index"]);
  assert.equal(formatPins(togglePin(list, "search")), "later9,index");
  assert.equal(formatPins(togglePin(["search"], "search")), "-");
});

test("at most 40 pins; bad ids never enter", () => {
  const forty = Array.from({ length: 40 }, (_, i) => `p${i}`);
  assert.equal(togglePin(forty, "extra").length, 40);
  assert.equal(togglePin(["a1"], "Bad").length, 1);
  assert.equal(togglePin(["a1"], "x").length, 1);
  assert.match(formatPins(forty), /^(-|[a-z][a-z0-9]{1,23}(,[a-z][a-z0-9]{1,23}){0,39})$/);
  assert.equal(parsePins(Array.from({ length: 45 }, (_, i) => `p${i}`).join(",")).length, 40);
});
