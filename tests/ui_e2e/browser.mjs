// The dashboard in a real browser: Debian's chromium driven by puppeteer-core
// (tests/npm) against the daemon binary on a machine of its own, with the
// fixture project registered.
//   node browser.mjs <zorvane program> <screenshot folder> [<slice>/<slices>]
// With a slice, the run is one of `slices` runs that ctest starts side by
// side, each with a daemon and a browser of its own: slice 0 runs the checks
// of this file, and the suites are shared out among the slices (SUITE_COST).
// Without one, one run does everything.
// Records console errors and Content-Security-Policy violations for the whole
// run. Checks the session, every page of the navigation in English and in
// German (with a screenshot of each when ZV_UI_SCREENS is set), the
// preferences, the sidebar over /api/projects, markup in data, and
// cross-origin refusal; then runs every suite in suites/*.mjs (export
// default async function (ctx)).
// Exit 0 on success, 1 on a failure, 77 when the browser or its driver is
// missing outside CI (under CI=true that is a failure).
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findChromium, launchChromium } from "./chromium.mjs";
import { writeFixture } from "./fixture.mjs";
import { freePort, rest, sleep, startMachine } from "./machine.mjs";
import { waitBound } from "../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [programArg, screensArg, sliceArg] = process.argv.slice(2);
const program = path.resolve(programArg || "zorvane");
const screens = path.resolve(screensArg || "ui_screens");
const [slice, slices] = (sliceArg || "0/1").split("/").map(Number);
if (!(Number.isInteger(slice) && Number.isInteger(slices) && slice >= 0 && slice < slices)) {
  console.log(`FAIL the slice "${sliceArg}" is not <slice>/<slices> with 0 <= slice < slices`);
  process.exit(1);
}

// The seconds each suite takes on a quiet machine, and the checks of this
// file (CORE_COST, slice 0), from a run of all the slices side by side. The
// slices are filled longest first, each suite going to the slice with the
// least so far; a suite not named counts as DEFAULT_COST. Only the balance
// depends on these: every suite runs in exactly one slice whatever they say.
const CORE_COST = 38;
const DEFAULT_COST = 2;
const SUITE_COST = {
  layout: 21, teamstatus: 20, agents: 17, keys: 17, files: 16, teams: 16, team: 14, projectviews: 13,
  assigned: 12, manager: 12, manageroverview: 10, pages: 10, planner: 10, helpai: 9, git: 7, notes: 7,
  agenda: 6, planlive: 6, plan: 5, procedure: 5, teamsregistry: 5, usagepolicy: 5, alerts: 4,
  managermembers: 4, standups: 4, connect: 3, usage: 3, auditlog: 1, claims: 1, timeline: 1, updates: 1,
};

// The suites of this slice, in name order.
function suitesOfSlice(names) {
  const load = Array.from({ length: slices }, (_, i) => (i === 0 ? CORE_COST : 0));
  const byCost = [...names].sort((a, b) => (SUITE_COST[b] ?? DEFAULT_COST) - (SUITE_COST[a] ?? DEFAULT_COST) || a.localeCompare(b));
  const mine = new Set();
  for (const name of byCost) {
    let at = 0;
    for (let i = 1; i < slices; i++) if (load[i] < load[at]) at = i;
    load[at] += SUITE_COST[name] ?? DEFAULT_COST;
    if (at === slice) mine.add(name);
  }
  return [...names].filter((n) => mine.has(n));
}

const { puppeteer, chromium } = findChromium();

let failures = 0;
// The pages watched and not yet closed: on a failed check each is drawn to a
// screenshot and its main area's text printed, so a failure on a machine of
// its own can be read afterwards.
const watched = new Set();
async function showFailure(n) {
  let i = 0;
  for (const page of watched) {
    if (page.isClosed()) {
      watched.delete(page);
      continue;
    }
    i++;
    try {
      fs.mkdirSync(screens, { recursive: true });
      await page.screenshot({ path: path.join(screens, `FAIL-${slice}-${n}-${i}-${page.__label}.png`) });
      const text = await page.evaluate(() => (document.querySelector(".zv-main") || document.body)?.innerText || "");
      console.log(`     [${page.__label}] ${page.url()}\n       ${text.replace(/\s+/g, " ").slice(0, 500)}`);
    } catch {
      // a page being replaced
    }
  }
}
async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (err) {
    failures++;
    // The test's own frames: the library's would hide where it waited.
    const lines = String(err && err.stack ? err.stack : err).split("\n");
    const own = [lines[0], ...lines.slice(1).filter((l) => !l.includes("node_modules"))].slice(0, 6);
    console.log(`FAIL ${name}\n     ${own.join("\n     ")}`);
    await showFailure(failures);
  }
}
function assert(cond, what) {
  if (!cond) throw new Error(what);
}

// Console errors and policy violations, for the whole run.
const problems = [];
// A route whose owner is absent answers 501 (or the project router's 404):
// the browser logs the failed load, and the page shows its "not available"
// state. Those are expected; every other console error counts.
let sessionEnded = false; // after the logout, 401 is the answer the test waits for
function expectedLoadError(msg) {
  const text = msg.text();
  if (sessionEnded && /status of 401/.test(text)) return true;
  const url = (msg.location() && msg.location().url) || "";
  if (!text.startsWith("Failed to load resource")) return false;
  if (/status of 501/.test(text)) return true;
  const where = new URL(url, "http://x").pathname;
  // The git Setup panel shows a refused value as the daemon's 400 text; the
  // git suite sends one on purpose and checks the text it shows.
  if (/status of 400/.test(text) && where.endsWith("/git-setup")) return true;
  // The Plan page of a project of no team shows the tasks route's 409, and a
  // stale save there is answered 409 on purpose.
  if (/status of 409/.test(text) && /^\/api\/project\/[^/]+\/tasks(\/|$)/.test(where)) return true;
  // My tasks shows a refused create (nobody signed in) and a stale save as
  // the daemon's 400 and 409 texts; the planner suite sends both on purpose.
  if (/status of (400|409)/.test(text) && /^\/api\/project\/[^/]+\/mytasks(\/|$)/.test(where)) return true;
  // The Manager page shows the refusal of a project of no team (409) or of a
  // person who is not the team's owner or an admin (403), also in its
  // summary and the day's overview.
  if (/status of (403|409)/.test(text) && /^\/api\/project\/[^/]+\/manager(\/planner|\/overview)?$/.test(where)) return true;
  // The Usage page shows a refused price row's 400 text; its suite sends one on purpose.
  if (/status of 400/.test(text) && where === "/api/usage/prices") return true;
  // The Agenda page shows a refused item's 400 text; its suite sends one on purpose.
  if (/status of 400/.test(text) && where === "/api/agenda") return true;
  // The Keys page shows a refused import in the page's language; its suite sends one on purpose.
  if (/status of 400/.test(text) && where === "/api/teams/keys/import") return true;
  // The Team page's members panel shows the team service's 502 where no team
  // service answers (the fixtures of the server panel's suite run without one).
  if (/status of 502/.test(text) && where === "/api/teams/members") return true;
  // The project settings suite moves a project to another project's folder
  // on purpose and checks the refusal it shows.
  if (/status of 409/.test(text) && where.endsWith("/edit")) return true;
  // The daemon's own pages beside the dashboard (sign-in, installation guide)
  // carry no icon, so the browser's icon request finds nothing.
  return /status of 404/.test(text) && (where.startsWith("/api/") || where === "/favicon.ico");
}

async function watch(page, label) {
  watched.add(page);
  // Puppeteer's own 30 s bound on a navigation or a wait is written for a
  // quick machine: scale it as every other wait here.
  page.setDefaultNavigationTimeout(waitBound(30000));
  page.setDefaultTimeout(waitBound(30000));
  page.__label = label;
  page.__open = new Set();
  page.__lastActivity = Date.now();
  const done = (r) => {
    page.__open.delete(r);
    page.__lastActivity = Date.now();
  };
  page.on("request", (r) => {
    // A new document in the main frame: what the old one still had open
    // was cancelled with it, and Chromium does not always report that.
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) page.__open.clear();
    page.__open.add(r);
    page.__lastActivity = Date.now();
  });
  page.on("requestfinished", done);
  page.on("requestfailed", done);
  page.on("console", (msg) => {
    if (msg.type() === "error" && !expectedLoadError(msg))
      problems.push(`${label}: console error: ${msg.text()} ${JSON.stringify(msg.location())}`);
  });
  page.on("pageerror", (err) => problems.push(`${label}: page error: ${err.message}`));
  page.on("dialog", async (d) => {
    problems.push(`${label}: a dialog opened: ${d.message()}`);
    await d.dismiss();
  });
  await page.exposeFunction("__zvViolation", (v) => problems.push(`${label}: CSP violation: ${v}`));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__zvViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
    // The theme on <html> at the moment <body> is inserted.
    const obs = new MutationObserver(() => {
      if (document.body) {
        window.__zvThemeAtBody = document.documentElement.getAttribute("data-theme");
        obs.disconnect();
      }
    });
    obs.observe(document, { childList: true, subtree: true });
    // The document's own count of its fetches still unanswered: a request of
    // a document that was replaced leaves no trace here, whatever the
    // browser reports of it later.
    window.__zvInflight = 0;
    window.__zvFetchAt = Date.now();
    const fetch0 = window.fetch.bind(window);
    window.fetch = (...args) => {
      window.__zvInflight++;
      window.__zvFetchAt = Date.now();
      const p = fetch0(...args);
      const end = () => {
        window.__zvInflight--;
        window.__zvFetchAt = Date.now();
      };
      p.then(
        (res) => res.clone().arrayBuffer().then(end, end),
        end,
      );
      return p;
    };
  });
  return page;
}

function problemsSince(n) {
  return problems.slice(n);
}

// Waits until the document has had no fetch unanswered for `quietMs` (at
// most 8 s: polling pages never go fully idle). The document keeps the count
// of its own fetches, so a request of a document already replaced, which the
// browser may report late or never, is not waited for.
async function settle(page, quietMs = 300) {
  const start = Date.now();
  let quiet = { inflight: -1, since: 0 };
  while (Date.now() - start < 8000) {
    try {
      quiet = await page.evaluate(() => ({ inflight: window.__zvInflight ?? 0, since: Date.now() - (window.__zvFetchAt ?? 0) }));
    } catch {
      quiet = { inflight: -1, since: 0 }; // the document is being replaced
    }
    if (quiet.inflight === 0 && quiet.since >= quietMs) return;
    await sleep(50);
  }
  // Said on every run: a page that never goes quiet makes the whole run slow.
  console.log(
    "     settle timed out; fetches open:",
    quiet.inflight,
    "requests open:",
    [...page.__open].map((r) => `${r.url()} (${r.response() ? r.response().status() : "no answer"})`).join(" "),
  );
}

async function visit(page, hash, pageId) {
  await page.evaluate((h) => {
    location.hash = h;
  }, hash);
  if (pageId) await page.waitForSelector(`[data-page="${pageId}"]`, { timeout: waitBound(8000) });
  await settle(page);
}

// The pages' screenshots (shot) are drawn only when ZV_UI_SCREENS is set:
// no check reads them, and drawing and encoding a PNG of each page is a
// good part of the browser's processor time. A failed check's pages are
// drawn whatever it says (showFailure).
const keepShots = Boolean(process.env.ZV_UI_SCREENS);
async function shot(page, name) {
  if (!keepShots) return;
  fs.mkdirSync(screens, { recursive: true });
  await page.screenshot({ path: path.join(screens, `${name}.png`), fullPage: false });
}

// Visible texts that look like pack keys ("search.title") are missing keys.
async function rawKeys(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const s = n.textContent.trim();
      if (/^[a-z]+\.[a-z_]+(\.[a-z_]+)*$/.test(s)) out.push(s);
    }
    return out;
  });
}

const fixtureRoot = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-fixture-"));
const shopDir = writeFixture(path.join(fixtureRoot, "shop"));
const markupDir = path.join(fixtureRoot, "markup");
fs.mkdirSync(markupDir);
fs.writeFileSync(path.join(markupDir, "a.py"), "def a():\n    return 1\n");
const markupName = "<img src=x onerror=alert(1)>";

const m = await startMachine(program, {
  prefix: "zv-ui-browser-",
  projects: [
    { id: "shop", name: "shop", path: shopDir },
    { id: "markup", name: markupName, path: markupDir },
  ],
});
const { browser, profile } = await launchChromium({ puppeteer, chromium }, { hideAutomation: true });

const prefsFile = path.join(m.stateDir, "zorvane.prefs.json");
const readPrefs = () => {
  try {
    return JSON.parse(fs.readFileSync(prefsFile, "utf8"));
  } catch {
    return {};
  }
};

let link = "";
// A page of the main context with a fresh dashboard session.
async function signIn(page) {
  link = await m.signinLink(link);
  const r = await page.goto(link, { waitUntil: "load" });
  assert(r && r.status() === 200, `sign-in answered ${r && r.status()}`);
  await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
  await settle(page);
  return page;
}

// The checks of the session, the navigation, the preferences and the
// origin (slice 0).
async function pageChecks(page) {
  await check("session: a second use of the link is refused", async () => {
    const ctx = await browser.createBrowserContext();
    const p = await ctx.newPage(); // its refusal is a failed load by design
    const r = await p.goto(link, { waitUntil: "load" });
    assert(r.status() === 403, `status ${r.status()}`);
    assert(!(await p.$(".zv-shell")), "the dashboard opened");
    await ctx.close();
  });

  await check('session: "/" in a fresh context goes to "/login"', async () => {
    const ctx = await browser.createBrowserContext();
    const p = await ctx.newPage();
    await p.goto(m.base + "/", { waitUntil: "load" });
    assert(new URL(p.url()).pathname === "/login", p.url());
    await ctx.close();
  });

  await check("shell: an address changed right after the first paint still shows its page", async () => {
    // The script changes the address in the same task as the shell's first
    // render, before the shell's effects have run.
    const p = await watch(await browser.newPage(), "early-hash");
    try {
      await p.evaluateOnNewDocument(() => {
        if (location.pathname !== "/") return;
        new MutationObserver((_, obs) => {
          if (!document.querySelector(".zv-shell")) return;
          obs.disconnect();
          location.hash = "#/alerts";
        }).observe(document, { childList: true, subtree: true });
      });
      await p.goto(m.base + "/", { waitUntil: "load" });
      await p.waitForSelector('[data-page="alerts"]', { timeout: waitBound(10000) });
    } finally {
      await p.close();
    }
  });

  await check("sidebar: projects listed from /api/projects with their counters", async () => {
    const r = await rest(m, "/api/projects");
    assert(r.status === 200 && Array.isArray(r.json), `/api/projects answered ${r.status}`);
    assert(r.json.every((p) => p.unread && typeof p.unread.total === "number"), r.text);
    await page.waitForSelector('.zv-sidebar [data-project="shop"]', { timeout: waitBound(8000) });
  });

  await check("markup in a project name stays text", async () => {
    const row = await page.waitForSelector('.zv-sidebar [data-project="markup"]', { timeout: waitBound(8000) });
    const text = await row.evaluate((e) => e.textContent);
    assert(text.includes(markupName), text);
    assert((await page.$$(".zv-sidebar img")).length === 0, "an element was made from the name");
  });

  await check("sidebar: a badge counts the pending project requests", async () => {
    const dir = path.join(fixtureRoot, "asked");
    fs.mkdirSync(dir, { recursive: true });
    const r = await rest(m, "/api/project-requests", {
      method: "POST",
      body: { op: "add", path: dir, name: "asked", agent: "claude", reason: "a test asks" },
    });
    assert(r.status === 200, `${r.status} ${r.text}`);
    await page.reload({ waitUntil: "load" });
    const badge = await page.waitForSelector('.zv-sidebar [data-field="requests"]', { timeout: waitBound(8000) });
    assert((await badge.evaluate((e) => e.textContent)) === "1", "badge text");
  });

  // Every page of the navigation, in English and in German.
  for (const lang of ["en", "de"]) {
    await check(`every page renders in ${lang}`, async () => {
      const r = await rest(m, "/api/ui-lang", { method: "POST", body: { lang } });
      assert(r.status === 200, r.text);
      const before = problems.length;
      await page.goto(m.base + "/#/p/shop/", { waitUntil: "load" });
      await page.reload({ waitUntil: "load" }); // a new load, whatever the address was
      await page.waitForSelector(".zv-shell");
      await page.waitForFunction((l) => document.documentElement.lang === l, { timeout: waitBound(8000) }, lang);
      const shop = await page.$('.zv-sidebar [data-project="shop"] a');
      if (shop) await shop.click();
      await settle(page);
      const links = await page.$$eval(".zv-sidebar a[data-nav]", (as) =>
        [...new Set(as.map((a) => a.getAttribute("href")))],
      );
      assert(links.length >= 2, `navigation: ${links.join(" ")}`);
      for (const href of links) {
        const id = href.split("/").filter(Boolean).pop();
        await visit(page, href, id);
        const keys = await rawKeys(page);
        assert(keys.length === 0, `${lang} ${id}: texts without a pack entry: ${keys.join(", ")}`);
        await shot(page, `${lang}-${id}`);
      }
      const got = problemsSince(before);
      assert(got.length === 0, got.join("\n"));
      console.log(`     ${lang}: ${links.length} pages`);
    });
  }
  await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
  await check("the editor loads from /monaco/vs/ under the page's policy", async () => {
    const before = problems.length;
    await page.goto(m.base + "/#/appearance", { waitUntil: "load" });
    await page.waitForSelector('[data-page="appearance"]');
    const got = await page.evaluate(async () => {
      const monaco = await window.ZV.mods["core/monaco"].loadMonaco();
      const div = document.createElement("div");
      div.style.cssText = "width:600px;height:200px";
      document.querySelector(".zv-main").appendChild(div);
      const text = "package lib\r\n\r\nfunc A() {}\r\n";
      const model = monaco.editor.createModel(text, "go");
      model.setEOL(monaco.editor.EndOfLineSequence.CRLF);
      const ed = monaco.editor.create(div, { model });
      // A diff needs the editor's worker.
      const diff = await monaco.editor.createDiffEditor(document.createElement("div"));
      diff.setModel({ original: monaco.editor.createModel("a\n", "text"), modified: monaco.editor.createModel("b\n", "text") });
      await new Promise((r) => setTimeout(r, 1500));
      return { same: ed.getModel().getValue() === text, theme: document.documentElement.getAttribute("data-theme") };
    });
    assert(got.same, "the model changed the text");
    await settle(page);
    const seen = problemsSince(before);
    assert(seen.length === 0, seen.join("\n"));
  });

  await check("preferences: dark theme before the first paint, kept in zorvane.prefs.json", async () => {
    await page.goto(m.base + "/#/appearance", { waitUntil: "load" });
    await page.waitForSelector('[data-page="appearance"]');
    const sent = page.waitForResponse((r) => r.url().endsWith("/api/ui-prefs") && r.request().method() === "POST");
    await page.click('input[name="theme"][value="dark"]');
    assert((await sent).status() === 200, "POST /api/ui-prefs failed");
    assert(readPrefs().theme === "dark", JSON.stringify(readPrefs()));
    await page.reload({ waitUntil: "load" });
    const atBody = await page.evaluate(() => window.__zvThemeAtBody);
    assert(atBody === "dark", `data-theme when <body> was inserted: ${atBody}`);
    // Back to light: the same, the other way.
    await page.waitForSelector('[data-page="appearance"]');
    await page.click('input[name="theme"][value="light"]');
    await settle(page);
    await page.reload({ waitUntil: "load" });
    assert((await page.evaluate(() => window.__zvThemeAtBody)) === "light", "light theme");
    assert(readPrefs().theme === "light", JSON.stringify(readPrefs()));
  });

  await check("preferences: sidebar side and the three project layouts", async () => {
    await page.goto(m.base + "/#/appearance", { waitUntil: "load" });
    await page.waitForSelector('[data-page="appearance"]');
    const choose = async (name, value) => {
      const sent = page.waitForResponse((r) => r.url().endsWith("/api/ui-prefs") && r.request().method() === "POST");
      await page.click(`input[name="${name}"][value="${value}"]`);
      assert((await sent).status() === 200, `${name}=${value}`);
    };
    await choose("side", "right");
    assert((await page.evaluate(() => document.documentElement.dataset.side)) === "right", "side");
    const box = await page.$eval(".zv-sidebar", (e) => e.getBoundingClientRect().left);
    assert(box > 600, `the sidebar is at x=${box}`);
    await choose("projects", "header");
    await page.waitForSelector(".zv-header .zv-switcher select");
    assert(!(await page.$('.zv-sidebar [data-project="shop"] a.zv-project')), "projects still listed in the sidebar");
    await choose("projects", "split");
    await page.waitForSelector('.zv-sidebar [data-project="shop"]');
    assert(!(await page.$(".zv-header .zv-switcher")), "the header switcher stayed");
    await page.reload({ waitUntil: "load" });
    const attrs = await page.evaluate(() => [document.documentElement.dataset.side, document.documentElement.dataset.projects]);
    assert(attrs.join() === "right,split", attrs.join());
    const saved = readPrefs();
    assert(saved.side === "right" && saved.projects === "split", JSON.stringify(saved));
    await shot(page, "en-layout-split-right");
    await choose("side", "left");
    await choose("projects", "linked");
  });

  await check("preferences: switching to German sends POST /api/ui-lang; the next load is German", async () => {
    await page.waitForSelector('[data-page="appearance"] select[data-field="lang"]');
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/ui-lang") && r.method() === "POST");
    await page.select('select[data-field="lang"]', "de");
    const req = await sent;
    assert(JSON.parse(req.postData()).lang === "de", req.postData());
    await settle(page);
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector('[data-page="appearance"]');
    await page.waitForFunction(() => document.documentElement.lang === "de");
    const title = await page.$eval('[data-page="appearance"] h1', (e) => e.textContent);
    assert(title === "Darstellung", title);
    await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
  });

  await check("preferences: a pinned page survives a reload; the state file holds pins:shop", async () => {
    await page.goto(m.base + "/#/p/shop/", { waitUntil: "load" });
    await page.waitForSelector(".zv-shell");
    const first = await page.$('.zv-memtree a[data-nav]');
    if (!first) {
      console.log("     (no project page in this build: nothing to pin)");
      return;
    }
    const href = await first.evaluate((a) => a.getAttribute("href"));
    const id = href.split("/").filter(Boolean).pop();
    await visit(page, href, id);
    const pressed = await page.$eval('[data-action="pin"]', (b) => b.getAttribute("aria-pressed"));
    if (pressed === "true") {
      await page.click('[data-action="pin"]');
      await settle(page);
    }
    await page.click('[data-action="pin"]');
    await settle(page);
    const stored = readPrefs()["pins:shop"] || "";
    assert(stored.split(",").includes(id), `pins:shop = ${stored}`);
    // The default list came along: pages this build lacks stay stored.
    assert(stored.startsWith("journal,docs,decisions,notes"), stored);
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector(`.zv-pinned a[data-pin="${id}"]`, { timeout: waitBound(8000) });
  });

  await check("cross-origin: another loopback origin cannot read the API", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zv-xorigin-"));
    fs.writeFileSync(
      path.join(dir, "x.html"),
      `<script>fetch("${m.base}/api/projects/manage",{credentials:"include"}).then(r=>r.text()).then(t=>{document.title="read:"+t.slice(0,20)},()=>{document.title="blocked"})</script>`,
    );
    const port = await freePort();
    const server = spawn("python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1"], { cwd: dir, stdio: "ignore" });
    try {
      const ctx = await browser.createBrowserContext();
      const p = await ctx.newPage();
      // The page is asked for only once the server answers it: a page
      // loaded before that is the browser's error page, not the test's.
      const url = `http://127.0.0.1:${port}/x.html`;
      let up = false;
      for (const end = Date.now() + waitBound(15000); !up && Date.now() < end; ) {
        up = await fetch(url).then((r) => r.ok, () => false);
        if (!up) await sleep(100);
      }
      assert(up, `the page server on port ${port} did not answer`);
      await p.goto(url, { waitUntil: "load" });
      await p.waitForFunction(() => document.title !== "", { timeout: waitBound(8000) });
      const title = await p.title();
      assert(title === "blocked", title);
      await ctx.close();
      const out = execFileSync("curl", ["-s", "-w", "\n%{http_code}", "-H", `Origin: http://127.0.0.1:${port}`, `${m.base}/api/projects/manage`], { encoding: "utf8" });
      const lines = out.trim().split("\n");
      const code = lines.pop();
      const body = lines.join("\n").trim();
      assert(code === "403", `curl with a foreign Origin: ${code}`);
      assert(JSON.parse(body).error === "forbidden: cross-origin request", body);
    } finally {
      server.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

async function main() {
  const page = await watch(await browser.newPage(), "main");
  await page.setViewport({ width: 1280, height: 860 });

  await check("session: the sign-in link opens the dashboard", async () => {
    await signIn(page);
    assert(new URL(page.url()).pathname === "/", page.url());
  });

  if (slice === 0) await pageChecks(page);

  // The suites of the pages.
  const ctx = { m, browser, puppeteer, page, check, assert, watch, visit, settle, shot, signIn, rest, shopDir, fixtureRoot, problems, readPrefs };
  // ZV_UI_SUITES=layout,timeline runs only those suites (while working on them).
  const only = (process.env.ZV_UI_SUITES || "").split(",").filter(Boolean);
  const wanted = (f) => only.length === 0 || only.includes(f.replace(/\.mjs$/, ""));
  const all = fs.readdirSync(path.join(here, "suites")).filter((f) => f.endsWith(".mjs") && wanted(f)).sort();
  const names = suitesOfSlice(all.map((f) => f.replace(/\.mjs$/, "")));
  if (slices > 1) console.log(`     slice ${slice}/${slices}: ${names.join(" ")}`);
  for (const name of names) {
    const t0 = Date.now();
    // Each suite starts on an English dashboard at the laptop's width, as
    // the first one does, whichever suites ran before it in this slice.
    await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
    await page.setViewport({ width: 1280, height: 860 });
    if ((await page.evaluate(() => document.documentElement.lang).catch(() => "")) !== "en") {
      await page.goto(m.base + "/", { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      await settle(page);
    }
    const mod = await import(path.join(here, "suites", `${name}.mjs`));
    await mod.default(ctx);
    console.log(`     suite ${name}: ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }

  await check("session: after POST /logout the next call shows the session page", async () => {
    await page.goto(m.base + "/#/appearance", { waitUntil: "load" });
    await page.reload({ waitUntil: "load" }); // in English again
    await page.waitForSelector('[data-action="logout"]');
    const out = page.waitForResponse((r) => r.url().endsWith("/logout"));
    sessionEnded = true;
    await page.click('[data-action="logout"]');
    assert((await out).status() === 204, "POST /logout");
    await page.waitForSelector('[data-page="session"]', { timeout: waitBound(8000) });
    const text = await page.$eval('[data-page="session"]', (e) => e.textContent);
    assert(text.includes("zorvane.signin") && text.includes("zorvane where"), text);
    await shot(page, `${await page.evaluate(() => document.documentElement.lang)}-session`);
  });

  await check("no console error and no policy violation in the whole run", async () => {
    assert(problems.length === 0, problems.join("\n"));
  });
}

try {
  await main();
} catch (err) {
  failures++;
  console.log(`FAIL unexpected: ${err && err.stack ? err.stack : err}`);
} finally {
  await browser.close().catch(() => {});
  await m.stop();
  fs.rmSync(profile, { recursive: true, force: true });
  fs.rmSync(fixtureRoot, { recursive: true, force: true });
}
if (failures) {
  console.log(`${failures} check(s) failed; screenshots in ${screens}\n--- daemon output ---\n${m.output().slice(-4000)}`);
  process.exit(1);
}
console.log(`all checks passed${keepShots ? `; screenshots in ${screens}` : ""}`);
