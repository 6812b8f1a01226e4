// The six built packs: each defines its global, has exactly the English keys,
// and every text has the placeholders of its English one.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { keysOf, lookup, placeholders } from "../src/core/langengine.ts";

const tree = process.env.ZV_UI_TREE;
const codes = ["de", "en", "es", "fr", "it", "pt"];

function load(code) {
  const ctx = { window: {} };
  vm.runInNewContext(fs.readFileSync(path.join(tree, "lang", `${code}.js`), "utf8"), ctx);
  return ctx.window[`ZorVaneLang_${code}`];
}

test("six packs, each with the English keys and placeholders", { skip: !tree && "ZV_UI_TREE not set" }, () => {
  const files = fs.readdirSync(path.join(tree, "lang")).filter((f) => f.endsWith(".js")).sort();
  assert.deepEqual(files, codes.map((c) => `${c}.js`));
  const en = load("en");
  assert.ok(en && typeof en === "object", "lang/en.js defines ZorVaneLang_en");
  const keys = keysOf(en);
  assert.ok(keys.length > 50, `${keys.length} keys`);
  for (const code of codes) {
    const pack = load(code);
    assert.ok(pack && typeof pack === "object", `lang/${code}.js defines ZorVaneLang_${code}`);
    const have = keysOf(pack);
    assert.deepEqual(have.filter((k) => !keys.includes(k)), [], `${code}: keys English lacks`);
    assert.deepEqual(keys.filter((k) => !have.includes(k)), [], `${code}: English keys missing`);
    for (const k of keys) {
      const text = lookup(pack, k);
      assert.ok(text.trim() !== "", `${code}: ${k} is empty`);
      assert.deepEqual(placeholders(text), placeholders(lookup(en, k)), `${code}: ${k} placeholders`);
    }
  }
});

test("the pack test notices a changed placeholder", () => {
  const en = { a: "{{count}} files" };
  const de = { a: "{{anzahl}} Dateien" };
  assert.notDeepEqual(placeholders(lookup(de, "a")), placeholders(lookup(en, "a")));
});
