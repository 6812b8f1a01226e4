// The standalone HTML-form page in a real browser: Debian's chromium driven by
// puppeteer-core (tests/npm). A parent page of ours on 127.0.0.1 frames the
// page, as the dashboard does, with sandbox="allow-scripts", and talks to it
// over the page's message protocol.
//   node page.mjs <htmlform_pagegen program>
// Exit 0 on success, 1 on a failure, 77 when the browser or its driver is
// missing outside CI (under CI=true that is a failure).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { findChromium, launchChromium } from "../ui_e2e/chromium.mjs";

const pagegen = path.resolve(process.argv[2] || "htmlform_pagegen");

const { puppeteer, chromium } = findChromium();

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (err) {
    failures++;
    console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split("\n").slice(0, 6).join("\n     ")}`);
  }
}
function assert(cond, what) {
  if (!cond) throw new Error(what);
}
// JSON with object keys sorted, so that key order does not count.
function canon(v) {
  if (Array.isArray(v)) return v.map(canon);
  if (v && typeof v === "object") {
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, canon(v[k])]));
  }
  return v;
}
function same(got, want, what) {
  const g = JSON.stringify(canon(got));
  const w = JSON.stringify(canon(want));
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The fixture note: every kind of control the restore and collect rules
// name, with saved answers for some of them.
const fixtureHTML = [
  `<form>`,
  `<label><input type="checkbox" name="agree"> agree</label>`,
  `<input type="checkbox" name="off" checked>`,
  `<input type="checkbox" name="tags" value="a"><input type="checkbox" name="tags" value="b">`,
  `<input type="checkbox" name="tags" value="c" checked>`,
  `<input type="radio" name="size" value="s" checked><input type="radio" name="size" value="m">`,
  `<input type="radio" name="size" value="l">`,
  `<select name="langs" multiple><option value="go">Go</option><option value="js">JS</option>`,
  `<option value="py" selected>Py</option></select>`,
  `<input name="line" value="d1"><input name="line"><input name="line">`,
  `<input name="who" value="default">`,
  `<input name="note" value="prefilled">`,
  `<input type="hidden" name="token" value="h1">`,
  `<input type="range" name="level" min="0" max="10" value="7">`,
  `<input type="color" name="tint" value="#ff0000">`,
  `<select name="pick"><option value="p1">1</option><option value="p2" selected>2</option></select>`,
  `<textarea name="comment">old</textarea>`,
  `<input type="button" name="btn" value="B">`,
  `<input type="submit" value="Send">`,
  `<p style="height:900px">tall</p>`,
  `</form>`,
].join("");
const fixtureAnswers = {
  agree: true,
  off: "no",
  tags: ["a", "b"],
  size: "m",
  langs: ["go", "js"],
  line: ["x", "y"],
  who: "Ann </script><b>&amp; \u2028",
  comment: "multi\nline",
  unknown: "dropped",
};
// What the page hands back before anything is touched.
const restored = {
  agree: true,
  off: false,
  tags: ["a", "b"],
  size: "m",
  langs: ["go", "js"],
  line: ["x", "y", ""],
  who: "Ann </script><b>&amp; \u2028",
  token: "h1",
  level: "7",
  tint: "#ff0000",
  pick: "p2",
  comment: "multi\nline",
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), "zv-htmlform-"));
function generate(mode, text, answers) {
  const file = path.join(work, `${mode}.in`);
  fs.writeFileSync(file, text);
  const args = [mode, file];
  if (answers) {
    args.push(path.join(work, "answers.json"));
    fs.writeFileSync(args[2], JSON.stringify(answers));
  }
  return execFileSync(pagegen, args, { encoding: "utf8" });
}
const pages = {
  "/form.html": generate("note", JSON.stringify({ html: fixtureHTML, answers: fixtureAnswers })),
  "/bare.html": generate("note", `<p>bare</p><input name="only" value="kept">`),
  "/raw.html": generate(
    "raw",
    `<p>raw</p><script>parent.postMessage({zvx:"hf",v:1,t:"evil"},"*")</script>` +
      `<img src="data:image/png;base64,x" onerror="parent.postMessage({zvx:'hf',v:1,t:'evil'},'*')">`,
  ),
  // A window of the parent's own origin beside the form.
  "/other.html": `<!DOCTYPE html><html><body>other</body></html>`,
};
function parentPage(frame) {
  return `<!DOCTYPE html><html><head><script>
window.__msgs = [];
window.addEventListener("message", (e) => {
  const f = document.getElementById("form");
  if (f && e.source === f.contentWindow) window.__msgs.push({ origin: e.origin, data: e.data });
});
</script></head><body>
<iframe id="form" name="form" sandbox="allow-scripts" src="${frame}" style="width:600px;height:300px"></iframe>
<iframe id="other" src="/other.html"></iframe>
</body></html>`;
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  let body = pages[url.pathname];
  if (url.pathname === "/") body = parentPage(url.searchParams.get("frame") || "/form.html");
  if (body === undefined) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const { browser, profile } = await launchChromium({ puppeteer, chromium }, { sandbox: false });

const messages = (page) => page.evaluate(() => window.__msgs.map((m) => ({ ...m.data, origin: m.origin })));
async function waitMessage(page, pred, what, timeout = 5000) {
  const start = Date.now();
  while (Date.now() - start < timeout) {
    const found = (await messages(page)).find(pred);
    if (found) return found;
    await sleep(25);
  }
  throw new Error(`no ${what} message; got ${JSON.stringify(await messages(page))}`);
}
async function open(frame) {
  const page = await browser.newPage();
  page.on("pageerror", (err) => console.log(`     page error: ${err.message}`));
  await page.goto(`${origin}/?frame=${encodeURIComponent(frame)}`, { waitUntil: "load" });
  const ready = await waitMessage(page, (m) => m.t === "ready", "ready");
  const f = page.frames().find((x) => x.url().endsWith(frame));
  assert(f, `no frame for ${frame}`);
  return { page, frame: f, ready };
}
let nextReq = 1;
async function collect(page) {
  const req = nextReq++;
  await page.evaluate((r) => {
    document.getElementById("form").contentWindow.postMessage({ zvx: "hf", v: 1, t: "collect", req: r }, "*");
  }, req);
  const m = await waitMessage(page, (x) => x.t === "values" && x.req === req, `values ${req}`);
  return m.answers;
}

try {
  const { page, frame, ready } = await open("/form.html");

  await check("ready arrives with the page height, from a frame without origin", async () => {
    const h = await frame.evaluate(() =>
      Math.max(document.body.scrollHeight, document.documentElement.scrollHeight),
    );
    assert(typeof ready.h === "number" && ready.h > 900, `ready height ${ready.h}`);
    assert(Math.abs(ready.h - h) < 3, `ready height ${ready.h}, page ${h}`);
    same(ready.origin, "null", "origin of the page's messages");
  });

  await check("a message from another window is ignored", async () => {
    await page.evaluate(() => {
      const other = document.getElementById("other").contentWindow;
      other.eval(
        `parent.document.getElementById("form").contentWindow.postMessage({zvx:"hf",v:1,t:"collect",req:999},"*")`,
      );
    });
    // A wrong tag or version from the parent is ignored too.
    await page.evaluate(() => {
      const w = document.getElementById("form").contentWindow;
      w.postMessage({ zvx: "xx", v: 1, t: "collect", req: 998 }, "*");
      w.postMessage({ zvx: "hf", v: 2, t: "collect", req: 997 }, "*");
    });
    await sleep(300);
    const stray = (await messages(page)).filter((m) => m.t === "values");
    same(stray, [], "answers to the stray messages");
  });

  await check("collect is answered with the restored values", async () => {
    const values = await collect(page);
    same(values, restored, "values");
    const m = (await messages(page)).find((x) => x.t === "values");
    same(m.origin, "null", "origin of values");
  });

  await check("typing posts dirty and changes the values", async () => {
    const before = (await messages(page)).filter((m) => m.t === "dirty").length;
    await frame.type('input[name="note"]', "typed");
    await frame.click('input[name="agree"]');
    await frame.select('select[name="langs"]', "py");
    await waitMessage(page, () => true, "any");
    const dirty = (await messages(page)).filter((m) => m.t === "dirty").length;
    assert(dirty > before, `dirty messages ${before} -> ${dirty}`);
    const values = await collect(page);
    same(values, { ...restored, agree: false, langs: ["py"], note: "typed" }, "values after typing");
  });

  await check("Ctrl+S posts save and the browser's own save does not run", async () => {
    await frame.evaluate(() => {
      window.__zvPrevented = [];
      window.addEventListener("keydown", (e) => window.__zvPrevented.push([e.key, e.defaultPrevented]));
    });
    await frame.focus('input[name="note"]');
    await page.keyboard.down("Control");
    await page.keyboard.press("s");
    await page.keyboard.up("Control");
    await waitMessage(page, (m) => m.t === "save", "save");
    const seen = await frame.evaluate(() => window.__zvPrevented);
    same(
      seen.filter(([k]) => k === "s"),
      [["s", true]],
      "keydown of s seen by the page",
    );
    // Alt held as well: no save.
    const saves = (await messages(page)).filter((m) => m.t === "save").length;
    await page.keyboard.down("Control");
    await page.keyboard.down("Alt");
    await page.keyboard.press("s");
    await page.keyboard.up("Alt");
    await page.keyboard.up("Control");
    await sleep(200);
    same((await messages(page)).filter((m) => m.t === "save").length, saves, "saves with Alt");
  });

  await check("the page cannot submit itself", async () => {
    const url = frame.url();
    await frame.evaluate(() => {
      const f = document.createElement("form");
      f.action = "/elsewhere";
      document.body.appendChild(f);
      f.requestSubmit();
    });
    await sleep(200);
    same(frame.url(), url, "frame address");
  });
  await page.close();

  await check("a single field without answers keeps its value", async () => {
    const { page: p } = await open("/bare.html");
    same(await collect(p), { only: "kept" }, "values");
    await p.close();
  });

  await check("a script without the nonce does not run", async () => {
    const { page: p } = await open("/raw.html");
    await sleep(300);
    const evil = (await messages(p)).filter((m) => m.t === "evil");
    same(evil, [], "messages of the script without the nonce");
    await p.close();
  });
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}

if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
