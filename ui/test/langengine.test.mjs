import { test } from "node:test";
import assert from "node:assert/strict";
import { fill, keysOf, packFor, placeholders, translate } from "../src/core/langengine.ts";

const en = { a: { title: "Files", count: "{{count}} files in {{dir}}" }, only: "English only" };
const de = { a: { title: "Dateien", count: "{{count}} Dateien in {{dir}}" } };

test("a key missing from a pack shows in English, one missing everywhere as the key", () => {
  assert.equal(translate(de, en, "a.title"), "Dateien");
  assert.equal(translate(de, en, "only"), "English only");
  assert.equal(translate(de, en, "a.none"), "a.none");
  assert.equal(translate(de, en, "a"), "a"); // a branch is not a text
  assert.equal(translate(undefined, en, "a.title"), "Files");
  assert.equal(translate(de, en, "__proto__.x"), "__proto__.x");
});

test("placeholders are filled, unknown ones stay", () => {
  assert.equal(translate(de, en, "a.count", { count: 3, dir: "src" }), "3 Dateien in src");
  assert.equal(fill("{{ n }} and {{m}}", { n: 1 }), "1 and {{m}}");
  assert.equal(fill("{{x}}", { x: "<b>{{y}}</b>", y: "no" }), "<b>{{y}}</b>"); // one pass, values as given
  assert.equal(fill("$& {{v}}", { v: "$1" }), "$& $1");
  assert.deepEqual(placeholders("{{b}} {{a}} {{b}}"), ["a", "b"]);
  assert.deepEqual(keysOf(en), ["a.count", "a.title", "only"]);
});

test("a language tag picks its pack", () => {
  const codes = ["en", "de", "pt"];
  assert.equal(packFor("de", codes), "de");
  assert.equal(packFor("pt-BR", codes), "pt");
  assert.equal(packFor("DE-at", codes), "de");
  assert.equal(packFor("fr", codes), "");
  assert.equal(packFor("x", codes), "");
  assert.equal(packFor("", codes), "");
  assert.equal(packFor(undefined, codes), "");
});
