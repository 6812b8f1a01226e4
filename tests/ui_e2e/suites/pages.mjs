// The project and code pages in the browser: a folder added through the
// folder browser shows its run until it ends with its files and symbols;
// the code views of that project (a symbol opened read-only at its line,
// the drawn flow against the flow answer, a regular-expression grep with its
// enclosing symbols, compare, tree); the index and commands pages; the
// archive's dry-run table; rename, then remove.
import fs from "node:fs";
import path from "node:path";
import { codeFacts, makeCodeRepo } from "../codefixture.mjs";
import { waitBound } from "../../testing/bounds.mjs";

// Enough files that the run of the added folder lasts a few polls.
const kBulkFiles = 1500;

function bulk(dir) {
  const d = path.join(dir, "bulk");
  fs.mkdirSync(d, { recursive: true });
  for (let i = 0; i < kBulkFiles; i++)
    fs.writeFileSync(path.join(d, `f${i}.go`), `package bulk\n\n// F${i} answers ${i}.\nfunc F${i}() int {\n\treturn ${i}\n}\n`);
}

function countFlow(n) {
  return 1 + (Array.isArray(n && n.Children) ? n.Children.reduce((s, c) => s + countFlow(c), 0) : 0);
}

export default async function pages(ctx) {
  const { m, page, check, assert, settle, shot, rest } = ctx;
  const home = path.join(m.work, "home");
  const repo = makeCodeRepo(path.join(home, "work", "store"));
  bulk(repo);
  const agent = { "X-Zorvane-Agent": "e2e" };
  const api = (sub) => rest(m, `/api/project/store/${sub}`, { headers: agent });

  // To a page of the address, without waiting for the network to go quiet
  // (the sidebar polls): each check waits for what it reads.
  const visit = async (hash, id) => {
    await page.evaluate((h) => {
      location.hash = h;
    }, hash);
    await page.waitForSelector(`[data-page="${id}"]`, { timeout: waitBound(8000) });
  };
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const fill = async (sel, value) => {
    await page.$eval(sel, (e) => {
      e.value = "";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.type(sel, value);
  };

  // The folder list renders again when a listing arrives, so the element a
  // wait found may be gone by the click: wait and click again until one lands.
  const clickFresh = async (sel, timeout = 8000) => {
    const until = Date.now() + timeout;
    for (;;) {
      try {
        await page.waitForSelector(sel, { timeout: Math.max(1, until - Date.now()) });
        await page.click(sel);
        return;
      } catch (e) {
        if (Date.now() >= until) throw e;
      }
    }
  };

  await check("projects: a folder added through the folder browser shows its run until it ends with files and symbols", async () => {
    await page.goto(m.base + "/#/projects", { waitUntil: "load" });
    await page.waitForSelector('[data-page="projects"] .zv-folders [data-folder]');
    await page.evaluate(() => {
      window.__zvSawRun = false;
      window.__zvCounted = [];
      window.__zvZeroWhileRunning = false;
      new MutationObserver(() => {
        const running = document.querySelector('[data-id="store"] [data-running="true"] [role="progressbar"]');
        if (running) window.__zvSawRun = true;
        // While the run goes on, the counts are the run's, never the list's zeros.
        const counted = document.querySelector('[data-id="store"] [data-field="counted"]');
        if (counted) window.__zvCounted.push(Number(counted.dataset.files));
        if (running && document.querySelector('[data-id="store"] [data-field="files"]')) window.__zvZeroWhileRunning = true;
      }).observe(document.body, { childList: true, subtree: true, attributes: true });
    });
    for (const [at, name] of [["", home], [home, "work"], [path.join(home, "work"), "store"]]) {
      await clickFresh(`.zv-folders[data-path="${at}"] [data-folder="${name}"]`);
    }
    await clickFresh(`.zv-folders[data-path="${repo}"] [data-action="choose"]:not([disabled])`, 30000);
    await page.waitForSelector('[data-id="store"]', { timeout: waitBound(8000) });
    await page.waitForFunction(() => window.__zvSawRun === true, { timeout: waitBound(20000) });
    await shot(page, "en-projects-indexing");
    const done = await page.waitForSelector('[data-id="store"] [data-field="run-done"]', { timeout: waitBound(60000) });
    const shown = await done.evaluate((e) => ({ files: Number(e.dataset.files), symbols: Number(e.dataset.symbols), text: e.textContent }));
    const p = (await api("progress")).json;
    assert(p && p.running === false, JSON.stringify(p));
    assert(shown.files === p.files && shown.symbols === p.symbols, `${JSON.stringify(shown)} vs ${JSON.stringify(p)}`);
    assert(shown.files > kBulkFiles && shown.text.includes(new Intl.NumberFormat("en").format(p.files)), shown.text);
    assert(!(await page.$('[data-id="store"] [data-running="true"]')), "the bar is still shown");
    const counted = await page.evaluate(() => window.__zvCounted);
    assert(counted.length > 0 && counted.every((n, i) => i === 0 || n >= counted[i - 1]), `counts during the run: ${counted.join(",")}`);
    assert(!(await page.evaluate(() => window.__zvZeroWhileRunning)), "the list's counts were shown during the run");
    assert(!(await page.$('[data-id="store"] [data-field="counted"]')), "the run's counts stayed after it ended");
    await shot(page, "en-projects-added");
  });

  await check("code: a symbol search opens its source read-only at its line", async () => {
    const sym = (await api(`symbol?name=${codeFacts.symbol.name}`)).json;
    assert(sym && sym.file === codeFacts.symbol.file, JSON.stringify(sym));
    await visit("#/p/store/search/query", "search");
    await page.waitForSelector('[data-view="query"] form');
    await fill('[data-view="query"] input[name="q"]', codeFacts.symbol.name);
    await page.click('[data-view="query"] button[type="submit"]');
    const where = `${sym.file}:${sym.line}`;
    await page.waitForFunction(
      (w) => [...document.querySelectorAll(".zv-where")].some((b) => b.textContent === w),
      { timeout: waitBound(8000) },
      where,
    );
    await page.evaluate((w) => [...document.querySelectorAll(".zv-where")].find((b) => b.textContent === w).click(), where);
    await page.waitForSelector(".zv-source .zv-editor .monaco-editor .view-lines", { timeout: waitBound(20000) });
    await page.waitForFunction((l) => document.querySelector(".zv-source .zv-editor")?.dataset.line === String(l), { timeout: waitBound(8000) }, sym.line);
    const state = await page.evaluate(() => {
      const ed = window.monaco.editor.getEditors()[0];
      const ranges = ed.getVisibleRanges();
      return {
        readOnly: ed.getOption(window.monaco.editor.EditorOption.readOnly),
        line: ed.getPosition().lineNumber,
        value: ed.getModel().getValue(),
        visible: ranges.length ? [ranges[0].startLineNumber, ranges[ranges.length - 1].endLineNumber] : [],
      };
    });
    assert(state.readOnly === true, "the editor is writable");
    assert(state.line === sym.line, `at line ${state.line}, want ${sym.line}`);
    assert(state.visible[0] <= sym.line && sym.line <= state.visible[1], JSON.stringify(state.visible));
    const disk = fs.readFileSync(path.join(repo, sym.file), "utf8");
    assert(state.value === disk, "the editor does not hold the file");
    await shot(page, "en-search-source");
  });

  await check("code: a query answer's code maps show above its symbols", async () => {
    // The project has no code map of its own: the query answer comes in the
    // form the daemon gives it (its "$key" expanded, the maps it is about).
    const answer = {
      query: "login",
      count: 0,
      symbols: [],
      codemap: [
        {
          ref: "$auth.logi",
          label: "auth login",
          files: ["src/auth.go"],
          symbols: ["Login", "Gone"],
          where: [{ symbol: "Login", found: true, file: "src/auth.go", start: 3, end: 6, line: 4, kind: "function", via: "symbol" }],
          context: [{ file: "src/auth.go", symbols: [{ name: "Login", line: 4, kind: "function" }] }],
        },
      ],
      codemap_hits: [{ key: "$billing", label: "billing", files: ["src/bill.go"], symbols: ["Charge"] }],
    };
    const onRequest = (req) => {
      if (req.url().includes("/api/project/store/query?")) req.respond({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
      else req.continue();
    };
    await page.setRequestInterception(true);
    page.on("request", onRequest);
    try {
      await visit("#/p/store/search/query", "search");
      await page.waitForSelector('[data-view="query"] form');
      await fill('[data-view="query"] input[name="q"]', "$auth.logi login");
      await page.click('[data-view="query"] button[type="submit"]');
      await page.waitForSelector('[data-codemaps="refs"] [data-ref="$auth.logi"]', { timeout: waitBound(8000) });
      const ref = await text('[data-codemaps="refs"] [data-ref="$auth.logi"]');
      assert(ref.includes("auth login") && ref.includes("Login, Gone") && ref.includes("src/auth.go:4"), ref);
      const hit = await text('[data-codemaps="hits"] [data-ref="$billing"]');
      assert(hit.includes("billing") && hit.includes("src/bill.go") && hit.includes("Charge"), hit);
      await shot(page, "en-search-codemaps");
    } finally {
      page.off("request", onRequest);
      await page.setRequestInterception(false);
    }
  });

  await check("code: the drawn flow has as many nodes as the flow answer, cycles and externs marked", async () => {
    const flow = (await api(`flow?name=${codeFacts.flowRoot}&depth=4`)).json;
    assert(flow && flow.root, JSON.stringify(flow));
    await visit("#/p/store/search/flow", "search");
    await page.waitForSelector('[data-view="flow"] form');
    await fill('[data-view="flow"] input[name="name"]', codeFacts.flowRoot);
    await fill('[data-view="flow"] input[name="depth"]', "4");
    await page.click('[data-view="flow"] button[type="submit"]');
    await page.waitForSelector(".zv-flow .zv-tree-row", { timeout: waitBound(8000) });
    const rows = await page.$$eval(".zv-flow .zv-tree-row", (rs) => rs.map((r) => ({ mark: r.dataset.mark || "", text: r.textContent })));
    assert(rows.length === countFlow(flow.root), `${rows.length} rows, ${countFlow(flow.root)} nodes`);
    assert(rows.some((r) => r.mark === "cycle") && rows.some((r) => r.mark === "extern"), JSON.stringify(rows));
    assert(rows[1].text.includes("├─") && rows.some((r) => r.text.includes("└─")), "no connectors");
    await shot(page, "en-search-flow");
    // A collapsed branch hides its rows, and opens again.
    await page.click('.zv-flow .zv-tree-row[data-depth="0"] .zv-tree-toggle');
    assert((await page.$$(".zv-flow .zv-tree-row")).length === 1, "collapsing the root");
    await page.click('.zv-flow .zv-tree-row[data-depth="0"] .zv-tree-toggle');
    assert((await page.$$(".zv-flow .zv-tree-row")).length === rows.length, "opening the root");
  });

  await check("code: the outline unfolds a class to its members, a member opens the file at its line (phone and laptop)", async () => {
    const o = (await api("outline?file=tools/report.py")).json;
    const cls = o && Array.isArray(o.symbols) ? o.symbols.find((s) => s.name === "Report") : null;
    assert(cls && Array.isArray(cls.methods) && cls.methods.length === 2, JSON.stringify(o));
    const render = cls.methods.find((mm) => mm.name === "render");
    assert(render && render.line > cls.line, JSON.stringify(cls));
    const classRow = '.zv-outline-row[data-depth="0"][data-symbol="Report"]';
    const memberRow = (name) => `.zv-outline-row[data-depth="1"][data-symbol="${name}"]`;
    for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
      await page.setViewport({ width, height });
      await visit("#/p/store/search/query", "search"); // a fresh outline view below
      await visit("#/p/store/search/outline", "search");
      await page.waitForSelector('[data-view="outline"] form');
      await fill('[data-view="outline"] input[name="file"]', "tools/report.py");
      await page.click('[data-view="outline"] button[type="submit"]');
      await page.waitForSelector(classRow, { timeout: waitBound(8000) });
      assert((await page.$$('.zv-outline-row[data-depth="1"]')).length === 0, `${label}: members shown before the class is unfolded`);
      const toggle = await page.$(`${classRow} [data-action="unfold"]`);
      assert(toggle && (await toggle.evaluate((b) => b.getAttribute("aria-expanded"))) === "false", `${label}: no folded toggle`);
      await toggle.click();
      await page.waitForSelector(memberRow("render"), { timeout: waitBound(8000) });
      const members = await page.$$eval('.zv-outline-row[data-depth="1"]', (rs) => rs.map((r) => r.dataset.symbol));
      assert(JSON.stringify(members) === JSON.stringify(cls.methods.map((mm) => mm.name)), `${label}: ${members.join(", ")}`);
      await shot(page, `en-search-outline-${label}`);
      await page.click(`${memberRow("render")} [data-line]`);
      await page.waitForSelector(".zv-source .zv-editor .monaco-editor .view-lines", { timeout: waitBound(20000) });
      await page.waitForFunction((l) => document.querySelector(".zv-source .zv-editor")?.dataset.line === String(l), { timeout: waitBound(8000) }, render.line);
      const line = await page.evaluate(() => window.monaco.editor.getEditors()[0].getPosition().lineNumber);
      assert(line === render.line, `${label}: at line ${line}, want ${render.line}`);
      const file = await page.$eval(".zv-source", (e) => e.dataset.file);
      assert(file === "tools/report.py", `${label}: the source view shows ${file}`);
      // Closed, so that the next width waits for an editor of its own.
      await page.click(".zv-source .zv-source-head button");
      await page.waitForFunction(() => !document.querySelector(".zv-source"), { timeout: waitBound(8000) });
    }
    await page.setViewport({ width: 1280, height: 860 });
  });

  await check("code: a regular-expression grep shows its hits with their enclosing symbols", async () => {
    const q = encodeURIComponent(codeFacts.grep.pattern);
    const g = (await api(`grep?q=${q}&re=1`)).json;
    assert(g && Array.isArray(g.results) && g.results.length >= 2 && g.mode === "regex", JSON.stringify(g));
    await visit("#/p/store/search/grep", "search");
    await page.waitForSelector('[data-view="grep"] form');
    await fill('[data-view="grep"] input[name="q"]', codeFacts.grep.pattern);
    await page.select('[data-view="grep"] select[name="re"]', "1");
    await page.click('[data-view="grep"] button[type="submit"]');
    await page.waitForSelector(".zv-grep-hit", { timeout: waitBound(8000) });
    const hits = await page.$$eval(".zv-grep-hit", (hs) =>
      hs.map((h) => ({ where: h.querySelector(".zv-where")?.textContent, symbol: h.querySelector(".zv-hit-symbol")?.dataset.symbol || "" })),
    );
    assert(hits.length === g.results.length, `${hits.length} hits, ${g.results.length} answered`);
    g.results.forEach((r, i) => {
      assert(hits[i].where === `${r.file}:${r.line}`, `${hits[i].where} vs ${r.file}:${r.line}`);
      assert(r.in_symbol && hits[i].symbol === r.in_symbol, `${hits[i].symbol} vs ${r.in_symbol}`);
    });
    await shot(page, "en-search-grep");
  });

  await check("code: the compact read is numbered lines, each number opening the file there", async () => {
    const file = codeFacts.symbol.file;
    const want = (await api(`readcomp?file=${encodeURIComponent(file)}`)).json;
    assert(want && typeof want.text === "string", JSON.stringify(want));
    const numbered = want.text.split("\n").filter((l) => /^\d+(-\d+)?: /.test(l));
    await visit("#/p/store/search/readcomp", "search");
    await page.waitForSelector('[data-view="readcomp"] form');
    await fill('[data-view="readcomp"] input[name="file"]', file);
    await page.click('[data-view="readcomp"] button[type="submit"]');
    await page.waitForSelector(`.zv-compact[data-file="${file}"] .zv-compact-row`, { timeout: 8000 });
    const rows = await page.$$eval(".zv-compact-row[data-line]", (rs) => rs.map((r) => `${r.querySelector(".zv-compact-n").textContent}: ${r.querySelector(".zv-compact-text").textContent}`));
    assert(JSON.stringify(rows) === JSON.stringify(numbered), `${rows.join("\n")}\n---\n${numbered.join("\n")}`);
    assert(!(await text('[data-view="readcomp"] .zv-answer')).includes('{"file"'), "the answer is shown as JSON");
    await shot(page, "en-search-readcomp");
    const line = Number(numbered[numbered.length - 1].split(/[-:]/)[0]);
    await page.click(`.zv-compact-row[data-line="${line}"] button.zv-compact-n`);
    await page.waitForFunction((l) => document.querySelector(".zv-source .zv-editor")?.dataset.line === String(l), { timeout: 20000 }, line);
    await page.click(".zv-source .zv-source-head button");
  });

  await check("code: compare as two columns with the verdict; callers and callees drawn", async () => {
    await visit("#/p/store/search/compare", "search");
    await page.waitForSelector('[data-view="compare"] form');
    await fill('[data-view="compare"] input[name="a"]', "shop/pricing.go:4:7");
    await fill('[data-view="compare"] input[name="b"]', "shop/cart.go:1:25");
    await page.click('[data-view="compare"] button[type="submit"]');
    await page.waitForSelector(".zv-compare [data-verdict]", { timeout: waitBound(8000) });
    const verdict = await page.$eval(".zv-compare [data-verdict]", (e) => e.dataset.verdict);
    assert(verdict === "diverged", verdict);
    assert((await page.$$('.zv-compare [data-side="a"] li')).length === 2, "the two codes only in A");
    await shot(page, "en-search-compare");
    await visit("#/p/store/search/tree", "search");
    await page.waitForSelector('[data-view="tree"] form');
    await fill('[data-view="tree"] input[name="name"]', "Settle");
    await page.click('[data-view="tree"] button[type="submit"]');
    await page.waitForSelector('[data-side="callers"] .zv-tree-row', { timeout: waitBound(8000) });
    const t = (await api("tree?name=Settle&up=2&down=2")).json;
    const count = (ns) => (Array.isArray(ns) ? ns.reduce((s, n) => s + 1 + count(n.children), 0) : 0);
    assert((await page.$$('[data-side="callers"] .zv-tree-row')).length === count(t.callers), "callers");
    assert((await page.$$('[data-side="callees"] .zv-tree-row')).length === count(t.callees), "callees");
    await shot(page, "en-search-tree");
  });

  await check("code: the index page shows the last run; the commands page the project's words", async () => {
    const p = (await api("progress")).json;
    await visit("#/p/store/index", "index");
    await page.waitForSelector('[data-field="files"]');
    const files = await text('[data-page="index"] [data-field="files"]');
    assert(files === new Intl.NumberFormat("en").format(p.files), `${files} vs ${p.files}`);
    const symbols = await text('[data-page="index"] [data-field="symbols"]');
    assert(symbols === new Intl.NumberFormat("en").format(p.symbols), `${symbols} vs ${p.symbols}`);
    await visit("#/p/store/commands", "commands");
    await page.waitForSelector(".zv-cmd-line");
    const lines = await page.$$eval(".zv-cmd-line", (ls) => ls.map((l) => l.textContent));
    assert(lines[0] === `http://127.0.0.1:${m.port}/mcp`, lines[0]);
    // Each line in the form that runs: the reads carry the codename.
    assert(lines.includes("zorvane read store <file> 1 80 --agent=<codename>"), lines.join("\n"));
    assert(lines.includes("zorvane procedure store"), lines.join("\n"));
  });

  await check("projects: the archive's dry run is a table of the answer's counts before the move", async () => {
    await visit("#/projects", "projects");
    await page.waitForSelector('[data-id="store"] button[data-action="archive"]');
    await page.click('[data-id="store"] button[data-action="archive"]');
    await page.waitForSelector('[data-id="store"] [data-action="archive-count"]');
    const want = (await rest(m, "/api/project/store/archive?preview=1&history=1", { headers: agent })).json;
    await page.click('[data-id="store"] [data-action="archive-count"]');
    await page.waitForSelector('[data-id="store"] [data-field="dry-run"] tbody tr', { timeout: waitBound(8000) });
    const rows = await page.$$eval('[data-id="store"] [data-field="dry-run"] tbody tr', (rs) => rs.map((r) => r.dataset.table));
    assert(JSON.stringify(rows) === JSON.stringify(want.buckets.map((b) => b.label)), `${rows} vs ${want.buckets.map((b) => b.label)}`);
    await shot(page, "en-projects-archive");
    await page.click('[data-id="store"] [data-action="archive-run"]');
    await page.waitForSelector('[data-id="store"] [data-field="archived"]', { timeout: waitBound(8000) });
    const list = (await rest(m, "/api/project/store/archive", { headers: agent })).json;
    assert(list.count === 1, JSON.stringify(list));
    await page.click('[data-id="store"] button[data-action="archive"]');
  });

  await check("projects: rename, then remove", async () => {
    await page.click('[data-id="store"] button[data-action="rename"]');
    await fill('[data-id="store"] form[data-action="rename"] input[name="name"]', "Store front");
    await page.click('[data-id="store"] form[data-action="rename"] button[type="submit"]');
    await page.waitForFunction(() => document.querySelector('[data-id="store"] .zv-project-name')?.textContent === "Store front", { timeout: waitBound(8000) });
    const listed = (await rest(m, "/api/projects/manage")).json.projects.find((p) => p.id === "store");
    assert(listed && listed.name === "Store front", JSON.stringify(listed));
    await page.click('[data-id="store"] button[data-action="remove"]');
    await page.click('[data-id="store"] [data-action="remove-confirm"]');
    await page.waitForFunction(() => !document.querySelector('[data-id="store"]'), { timeout: waitBound(8000) });
    const after = (await rest(m, "/api/projects/manage")).json.projects.map((p) => p.id);
    assert(!after.includes("store"), after.join(","));
    assert(fs.existsSync(path.join(repo, codeFacts.symbol.file)), "the project's files were touched");
    await settle(page);
  });
}
