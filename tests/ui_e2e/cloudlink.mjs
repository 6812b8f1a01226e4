// One step of the Organisation cloud page against a daemon paired (or
// pairing) with the stand-in cloud, in Debian's chromium. The platform link
// test that owns the peers (nats-server, the stand-in cloud, the pairing
// stub) and the daemon runs this once per state it sets up:
//   node cloudlink.mjs <step> <daemon base> <state folder> <stub base> <screenshot folder>
// The checks of each step are the cloud suite's (suites/cloud.mjs). Exit 0
// when they pass, 1 on a failure (its message and the page's text printed,
// a FAIL-*.png beside the screenshots), 77 when the browser or its driver is
// missing outside CI.
import fs from "node:fs";
import path from "node:path";
import { findChromium, launchChromium } from "./chromium.mjs";
import { rest as restTo, sleep } from "./machine.mjs";
import { waitBound } from "../testing/bounds.mjs";
import { cloudLinkSteps } from "./suites/cloud.mjs";

const [step, base, stateDir, stubBase, screensArg] = process.argv.slice(2);
const screens = path.resolve(screensArg || "ui_screens");
const run = cloudLinkSteps[step];
if (!run) {
  console.log(`unknown step "${step}": ${Object.keys(cloudLinkSteps).join(", ")}`);
  process.exit(2);
}

const { browser, profile } = await launchChromium(findChromium());
const m = { base, stateDir, port: new URL(base).port };
const pages = [];

function assert(cond, what) {
  if (!cond) throw new Error(what);
}

// Waits until the page's own fetches are answered (window.__zvInflight).
async function settle(page, quietMs = 300) {
  for (const end = Date.now() + waitBound(8000); Date.now() < end; ) {
    const q = await page
      .evaluate(() => ({ n: window.__zvInflight ?? 0, since: Date.now() - (window.__zvFetchAt ?? 0) }))
      .catch(() => ({ n: -1, since: 0 }));
    if (q.n === 0 && q.since >= quietMs) return;
    await sleep(50);
  }
}

async function shot(page, name) {
  fs.mkdirSync(screens, { recursive: true });
  await page.screenshot({ path: path.join(screens, `${name}.png`) });
}

// A page of a browser context of its own (no cookies shared with others).
async function freshPage() {
  const ctx = await browser.createBrowserContext();
  const page = await ctx.newPage();
  page.setDefaultNavigationTimeout(waitBound(30000));
  page.setDefaultTimeout(waitBound(30000));
  pages.push(page);
  return page;
}

// Opens the dashboard with the one-time sign-in link of the state folder. A
// link another run already used is refused; the daemon then has written the
// next one.
async function signIn(page) {
  const file = path.join(stateDir, "zorvane.signin");
  let used = "";
  for (const end = Date.now() + waitBound(10000); Date.now() < end; ) {
    let link = "";
    try {
      link = fs.readFileSync(file, "utf8").trim().split("\n")[0].trim();
    } catch {
      // not written yet
    }
    if (/\/signin\?token=[0-9a-f]+$/.test(link) && link !== used) {
      used = link;
      const r = await page.goto(link, { waitUntil: "load" });
      if (r && r.status() === 200) {
        await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
        await settle(page);
        return page;
      }
    }
    await sleep(50);
  }
  throw new Error(`no usable sign-in link in ${file}`);
}

async function visit(page, hash, pageId) {
  await page.evaluate((h) => {
    location.hash = h;
  }, hash);
  if (pageId) await page.waitForSelector(`[data-page="${pageId}"]`, { timeout: waitBound(8000) });
  await settle(page);
}

const ctx = {
  m,
  browser,
  stubBase,
  assert,
  settle,
  shot,
  signIn,
  visit,
  freshPage,
  rest: (target, opts) => restTo(m, target, opts),
};

let failed = false;
try {
  const page = await freshPage();
  await run(ctx, page);
  console.log(`ok   cloud link: ${step}`);
} catch (err) {
  failed = true;
  console.log(`FAIL cloud link: ${step}\n     ${String(err && err.stack ? err.stack : err).split("\n").slice(0, 6).join("\n     ")}`);
  let i = 0;
  for (const p of pages) {
    if (p.isClosed()) continue;
    try {
      fs.mkdirSync(screens, { recursive: true });
      await p.screenshot({ path: path.join(screens, `FAIL-cloudlink-${step}-${++i}.png`) });
      const text = await p.evaluate(() => (document.querySelector(".zv-main") || document.body)?.innerText || "");
      console.log(`     ${p.url()}\n       ${text.replace(/\s+/g, " ").slice(0, 500)}`);
    } catch {
      // a page being replaced
    }
  }
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
