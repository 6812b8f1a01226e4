// The dashboard's large lists in headless Chromium over stub answers: for
// each case, the time from asking (the address set, or the form sent) to the
// first frame that shows its rows, and the longest main-thread task while the
// list is scrolled to its end (from a trace of the renderer).
//
//   node bench/ui_bench.mjs [UI tree]        (default: build/uiembed)
//   ZV_UIBENCH_RUNS  measured runs per case, the median printed (default 3)
//
// The UI tree is served from a loopback server of its own that also answers
// /api/... with the case's stub data (nothing else is reached; no daemon).
// Answering there rather than through request interception keeps the
// driver's round trip out of the figure. Targets: first render under 500 ms,
// no task over 100 ms while scrolling. The figures are printed, never
// checked: on a shared or busy machine they are noisy.
//
// A page still to come is a row of `cases` with `page: null`; once its module
// exists, its row gets `page` (the registered id), `hash` (its address),
// `answers` (sub-route under /api/project/bench/ -> stub answer), `ask` (what
// starts the drawing; returns performance.now() of that moment, see
// searchCase), `rows` and `scroller` (selectors of a drawn row and of the
// scrolled box) and `lastText` (a text of the last row, seen at the end).
// Exit 0 when measured, 1 when a case failed, 77 when chromium or
// puppeteer-core is missing.
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tree = path.resolve(process.argv[2] || path.join(here, "..", "build", "uiembed"));
const kFirstRenderTarget = 500; // ms
const kLongTaskTarget = 100; // ms
const kProject = "bench";
const kRuns = Math.max(1, Number(process.env.ZV_UIBENCH_RUNS) || 3);

// --- stub data --------------------------------------------------------------

function grepAnswer(n) {
  const results = [];
  for (let i = 0; i < n; i++)
    results.push({
      file: `src/pkg${i % 37}/file${i % 211}.go`,
      line: 10 + ((i * 7) % 900),
      in_symbol: `Handler${i % 53}.Serve`,
      in_kind: "method",
      text: `\tif err := h.store.Put(ctx, key${i}, value); err != nil { return fmt.Errorf("put %d: %w", ${i}, err) }`,
    });
  return { results, total: n };
}

function queryAnswer(n) {
  const symbols = [];
  for (let i = 0; i < n; i++)
    symbols.push({
      name: `StoreHandler${i}`,
      kind: i % 3 ? "function" : "method",
      file: `src/pkg${i % 37}/file${i % 211}.go`,
      line: 1 + ((i * 13) % 800),
      intent: `writes record ${i} to the store and reports what it changed`,
    });
  return { symbols };
}

// A linear history of n commits, newest first, as the git-log route answers it.
function gitLogAnswer(n) {
  const commits = [];
  for (let i = n - 1; i >= 0; i--) {
    const hash = i.toString(16).padStart(40, "0");
    commits.push({
      hash,
      short: hash.slice(0, 7),
      parents: i > 0 ? [(i - 1).toString(16).padStart(40, "0")] : null,
      refs: i === n - 1 ? "main, origin/main" : "",
      subject: `commit ${i}: change the store's record writer`,
      author: "Bench Person",
      date: "2026-12-01T10:00:00+00:00",
      ts: 1764583200 + i * 60,
      lane: 0,
      color: 0,
      slots: [i > 0 ? 0 : -1],
    });
  }
  return { commits };
}

// A page opened from the index page: the address set is the ask.
function fromIndexPage(target) {
  return {
    hash: `#/p/${kProject}/index`,
    page: "index",
    async ask(page) {
      return page.evaluate((h) => {
        const t0 = performance.now();
        location.hash = h;
        return t0;
      }, `#/p/${kProject}/${target}`);
    },
  };
}

// The Git page opened from the index page.
function gitCase(n) {
  return {
    ...fromIndexPage("git"),
    answers: {
      "git-log": gitLogAnswer(n),
      "git-status": { branch: "main", ahead: 0, behind: 0, staged: null, unstaged: null, untracked: null, has_git: true },
      "git-branches": [{ name: "main", current: true, remote: false, hash: "0001387" }],
    },
    rows: '[data-page="git"] .zv-git-commit',
    scroller: '[data-section="history"] .zv-windowed',
    lastText: "commit 0:",
  };
}

// The Files page opened from the index page on a folder of n files (a flat
// one, so every row is drawn through the window at once), as the filetree
// route answers it at its limit.
function filesCase(n) {
  const files = [];
  for (let i = 0; i < n; i++) files.push({ path: `f${String(i).padStart(5, "0")}_store_record_writer.go` });
  return {
    ...fromIndexPage("files"),
    answers: {
      filetree: { count: n, files, capped: true },
      files: { count: 0, files: [] },
    },
    rows: '[data-page="files"] [data-field="tree"] [data-path]',
    scroller: '[data-field="tree"] .zv-windowed',
    lastText: `f${String(n - 1).padStart(5, "0")}_store`,
  };
}

// The Timeline page opened from the index page on n events newest first, as
// the events route answers them (both its reads: the kinds and the list).
function timelineCase(n) {
  const kinds = ["journal", "task", "note", "file", "audit"];
  const actions = ["created", "updated", "edited", "deleted", "exported"];
  const events = [];
  for (let i = n - 1; i >= 0; i--)
    events.push({
      id: `ev_${String(i).padStart(6, "0")}`,
      ts: new Date(Date.UTC(2026, 11, 1) + i * 60000).toISOString(),
      author: i % 3 ? "bench@example.com" : "",
      agent: i % 3 ? "" : "claude-code",
      kind: kinds[i % kinds.length],
      action: actions[i % actions.length],
      object_id: `obj_${i % 997}`,
      summary: `event ${i}: the store's record writer changed`,
    });
  const answer = { events, count: n, kinds };
  return {
    ...fromIndexPage("timeline"),
    answers: { events: answer },
    rows: '[data-page="timeline"] [data-section="events"] [data-event]',
    scroller: '[data-section="events"] .zv-windowed',
    lastText: "event 0:",
  };
}

// --- the cases ----------------------------------------------------------------

// A form view of the search page: the view's address, its query typed, sent.
function searchCase(view, q) {
  return {
    hash: `#/p/${kProject}/search/${view}`,
    page: "search",
    async ask(page) {
      await page.type(`[data-view="${view}"] input[name="q"]`, q);
      return page.$eval(`[data-view="${view}"] form`, (f) => {
        const t0 = performance.now();
        f.requestSubmit();
        return t0;
      });
    },
    rows: `[data-view="${view}"] .zv-hit`,
    scroller: `[data-view="${view}"] .zv-windowed`,
  };
}

const cases = [
  { name: "search, grep, 500 hits", ...searchCase("grep", "store.Put"), answers: { grep: grepAnswer(500) }, lastText: "key499," },
  { name: "search, query, 500 hits", ...searchCase("query", "StoreHandler"), answers: { query: queryAnswer(500) }, lastText: "StoreHandler499" },
  { name: "git page, 5,000 commits", ...gitCase(5000) },
  { name: "file tree, 12,000 rows", ...filesCase(12000) },
  { name: "timeline, 10,000 events", ...timelineCase(10000) },
];

// --- the loopback server -----------------------------------------------------

const types = { ".html": "text/html", ".js": "text/javascript", ".json": "application/json", ".css": "text/css", ".md": "text/plain" };
let answers = {};
const common = {
  "/api/projects": { projects: [{ id: kProject, name: kProject, path: "/bench", files: 1, symbols: 1 }] },
  "/api/indexing": { running: false, projects: [] },
  "/api/ui-prefs": {},
  "/api/ui-langs": { langs: ["en"] },
  "/api/ui-lang": { lang: "en" },
  "/api/project-requests": { requests: [] },
};

function send(res, status, type, body) {
  res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  const p = url.pathname;
  if (p.startsWith("/api/")) {
    const sub = p.startsWith(`/api/project/${kProject}/`) ? p.slice(`/api/project/${kProject}/`.length) : null;
    const data = sub !== null ? answers[sub] : common[p];
    if (data === undefined) return send(res, 501, "application/json", JSON.stringify({ error: "not in this build" }));
    return send(res, 200, "application/json", JSON.stringify(data));
  }
  const file = path.join(tree, p === "/" ? "index.html" : path.normalize(p).replace(/^(\.\.[/\\])+/, ""));
  if (!file.startsWith(tree + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile())
    return send(res, 404, "text/plain", "404 page not found");
  send(res, 200, types[path.extname(file)] || "application/octet-stream", fs.readFileSync(file));
});

// --- measuring ---------------------------------------------------------------

// The longest task on the renderer's main thread in a trace, in ms of wall
// time, and the processor time of that thread in it (what a busy machine
// does not add to).
function longestTask(trace) {
  const events = JSON.parse(Buffer.from(trace).toString("utf8")).traceEvents || [];
  const main = new Set(
    events.filter((e) => e.name === "thread_name" && e.args && e.args.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  let most = 0;
  let cpu = NaN;
  for (const e of events)
    if (e.ph === "X" && (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask") && main.has(`${e.pid}:${e.tid}`))
      if ((e.dur || 0) / 1000 > most) {
        most = e.dur / 1000;
        cpu = typeof e.tdur === "number" ? e.tdur / 1000 : NaN;
      }
  return { most, cpu };
}

async function measure(browser, base, c) {
  answers = c.answers || {};
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  try {
    await page.goto(`${base}/${c.hash}`, { waitUntil: "load" });
    await page.waitForSelector(`[data-page="${c.page}"]`, { timeout: 15000 });
    // The rows in the document, then the frame that paints them.
    const drawn = page.evaluate(
      (sel) =>
        new Promise((resolve) => {
          const seen = () => {
            if (!document.querySelector(sel)) return false;
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
            return true;
          };
          if (seen()) return;
          const obs = new MutationObserver(() => seen() && obs.disconnect());
          obs.observe(document.body, { childList: true, subtree: true });
        }),
      c.rows,
    );
    const t0 = await c.ask(page);
    const firstRender = (await drawn) - t0;
    const rows = await page.$$eval(c.rows, (r) => r.length);

    // Scroll to the end a viewport at a time, one step a frame.
    await page.tracing.start({ categories: ["toplevel", "__metadata"] });
    const reached = await page.$eval(
      c.scroller,
      (box) =>
        new Promise((resolve) => {
          const step = () => {
            box.scrollTop += box.clientHeight;
            if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) {
              requestAnimationFrame(() => requestAnimationFrame(() => resolve(box.scrollTop)));
            } else requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const { most: longest, cpu: longestCpu } = longestTask(await page.tracing.stop());
    const end = await page.$eval(c.scroller, (box) => box.textContent);
    if (!end.includes(c.lastText)) throw new Error(`the list's end (${c.lastText}) is not drawn after scrolling to ${reached}px`);
    return { firstRender, longest, longestCpu, rows };
  } finally {
    await page.close();
  }
}

// --- main --------------------------------------------------------------------

function missing(what) {
  console.log(`ui_bench: skipped, ${what}`);
  process.exit(77);
}
let puppeteer;
try {
  puppeteer = createRequire(path.join(here, "..", "tests", "npm", "package.json"))("puppeteer-core");
} catch (e) {
  missing(`puppeteer-core is not installed in tests/npm (${e.message})`);
}
const chromium = [process.env.CHROMIUM, "/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => p && fs.existsSync(p));
if (!chromium) missing("no chromium on this machine");
if (!fs.existsSync(path.join(tree, "index.html"))) {
  console.error(`ui_bench: no UI tree at ${tree} (build first)`);
  process.exit(1);
}

await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zv-uibench-"));
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  userDataDir: profile,
  args: [
    ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-gpu",
  ],
});

let failed = 0;
const fmt = (ms) => `${ms.toFixed(1)} ms`;
console.log(`ui_bench: ${os.cpus().length} processors, headless chromium; targets first render < ${kFirstRenderTarget} ms, longest task while scrolling < ${kLongTaskTarget} ms`);
try {
  for (const c of cases) {
    if (!c.page) {
      console.log(`${c.name}: not built yet`);
      continue;
    }
    try {
      // One warm-up load (the browser's caches), then the median of the
      // measured ones (a shared machine is noisy).
      await measure(browser, base, c);
      const runs = [];
      for (let i = 0; i < kRuns; i++) runs.push(await measure(browser, base, c));
      const median = (k) => runs.map((x) => x[k]).sort((x, y) => x - y)[Math.floor(runs.length / 2)];
      const r = { firstRender: median("firstRender"), longest: median("longest"), longestCpu: median("longestCpu"), rows: runs[0].rows };
      const ok = r.firstRender < kFirstRenderTarget && r.longest < kLongTaskTarget;
      const cpu = Number.isNaN(r.longestCpu) ? "" : ` (processor ${fmt(r.longestCpu)})`;
      console.log(
        `${c.name}: first render ${fmt(r.firstRender)}, longest task while scrolling ${fmt(r.longest)}${cpu};` +
          ` median of ${kRuns}, ${r.rows} rows in the document${ok ? "" : " [over target]"}`,
      );
    } catch (e) {
      failed++;
      console.log(`${c.name}: failed: ${String(e && e.stack ? e.stack : e).split("\n").slice(0, 3).join(" | ")}`);
    }
  }
} finally {
  await browser.close();
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
