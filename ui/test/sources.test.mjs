// Rules every source of the dashboard keeps: data is never markup.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const src = process.env.ZV_UI_SRC;

function files(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...files(p));
    else if (/\.(tsx?|html)$/.test(e.name)) out.push(p);
  }
  return out;
}

test("no source writes markup from data", { skip: !src && "ZV_UI_SRC not set" }, () => {
  const bad = [];
  for (const f of files(src)) {
    const text = fs.readFileSync(f, "utf8");
    for (const [re, what] of [
      [/dangerouslySetInnerHTML/, "dangerouslySetInnerHTML"],
      [/\.(innerHTML|outerHTML)\s*=/, "innerHTML assignment"],
      [/insertAdjacentHTML|document\.write\(/, "HTML insertion"],
      [/\beval\(|new Function\(/, "code from text"],
    ])
      if (re.test(text)) bad.push(`${path.relative(src, f)}: ${what}`);
  }
  assert.deepEqual(bad, []);
});
