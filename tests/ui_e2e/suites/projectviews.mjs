// The project rail's unread badges and the seen mark, the project settings
// page (an exclude entry added and removed, a move refused for a folder that
// is not a valid one), the index page's controls (pause and resume of a run
// of a larger project) and the logs page (a day's log, filtered, deleted
// after its confirmation). At a phone's width and a laptop's.
import fs from "node:fs";
import path from "node:path";
import { waitBound } from "../../testing/bounds.mjs";

export default async function projectviews(ctx) {
  const { m, page, check, assert, shot, rest, visit, fixtureRoot } = ctx;
  const widths = [[390, 844, "phone"], [1280, 800, "laptop"]];
  const inPage = (target, method = "GET", body) =>
    page.evaluate(
      async (target, method, body) => {
        const r = await fetch(target, { method, headers: body ? { "Content-Type": "application/json" } : {}, body: body ? JSON.stringify(body) : undefined });
        const text = await r.text();
        let json;
        try {
          json = JSON.parse(text);
        } catch {}
        return { status: r.status, text, json };
      },
      target,
      method,
      body,
    );
  const marks = () => JSON.parse(fs.readFileSync(path.join(m.stateDir, "zorvane.projectseen"), "utf8"));

  await check("rail: the daemon's list with its counters as badges; opening a project marks it seen", async () => {
    const list = await rest(m, "/api/projects");
    assert(list.status === 200 && Array.isArray(list.json) && list.json.some((p) => p.id === "shop" && p.unread), list.text);
    // The counters need other people's events (a team); the list's answer is
    // the daemon's own with counters put on the markup project.
    await page.setRequestInterception(true);
    const counters = { total: 3, chat: 0, tasks: 1, standups: 0, locks: 2, connectors: 0 };
    const handler = async (req) => {
      if (req.method() === "GET" && new URL(req.url()).pathname === "/api/projects") {
        const real = await rest(m, "/api/projects");
        const rows = real.json.map((p) => (p.id === "markup" ? { ...p, unread: counters } : p));
        await req.respond({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify(rows) });
      } else await req.continue();
    };
    page.on("request", handler);
    try {
      for (const [width, height, label] of widths) {
        await page.setViewport({ width, height });
        await page.goto(m.base + "/#/p/shop/index", { waitUntil: "load" });
        await page.reload({ waitUntil: "load" }); // a new load, which asks the list again
        await page.waitForSelector('.zv-sidebar [data-project="markup"] [data-field="unread"]', { timeout: waitBound(8000) });
        const kinds = await page.$$eval('[data-project="markup"] [data-unread]', (bs) => bs.map((b) => `${b.dataset.unread}=${b.textContent}`));
        assert(JSON.stringify(kinds) === JSON.stringify(["tasks=1", "locks=2"]), kinds.join(","));
        await shot(page, `en-rail-unread-${label}`);
      }
      const before = marks();
      const seen = page.waitForRequest((r) => r.url().endsWith("/api/project/markup/seen") && r.method() === "POST", { timeout: waitBound(8000) });
      await page.evaluate(() => {
        location.hash = "#/p/markup/index";
      });
      await seen;
      await page.waitForFunction(() => !document.querySelector('[data-project="markup"] [data-field="unread"]'), { timeout: waitBound(8000) });
      const key = Object.keys(marks()).find((k) => k.endsWith("|markup"));
      assert(key && (!before[key] || marks()[key] >= before[key]), JSON.stringify(marks()));
    } finally {
      page.off("request", handler);
      await page.setRequestInterception(false);
      await page.setViewport({ width: 1280, height: 860 });
    }
  });

  await check("project settings: an exclude entry added and removed; a move refused for a folder that is no valid one", async () => {
    for (const [width, height, label] of widths) {
      await page.setViewport({ width, height });
      await visit(page, "#/p/shop/projectsettings", "projectsettings");
      await page.waitForSelector('[data-section="exclude"] input[name="exclude-entry"]', { timeout: waitBound(8000) });
      const entry = `gen_${label}`;
      await page.type('[data-section="exclude"] input[name="exclude-entry"]', `\\${entry}/`);
      await page.click('[data-section="exclude"] [data-action="add"]');
      await page.waitForSelector(`[data-section="exclude"] [data-entry="${entry}"]`, { timeout: waitBound(8000) });
      let cfg = (await rest(m, "/api/project/shop/config")).json;
      assert(cfg.exclude.includes(entry), JSON.stringify(cfg.exclude));
      await shot(page, `en-projectsettings-${label}`);
      await page.click(`[data-section="exclude"] [data-entry="${entry}"] [data-action="remove"]`);
      await page.waitForFunction((e) => !document.querySelector(`[data-section="exclude"] [data-entry="${e}"]`), { timeout: waitBound(8000) }, entry);
      cfg = (await rest(m, "/api/project/shop/config")).json;
      assert(!cfg.exclude.includes(entry), JSON.stringify(cfg.exclude));
    }
    // The markup project's folder belongs to another project: the move is refused with the daemon's text.
    const other = (await rest(m, "/api/projects")).json.find((p) => p.id === "markup").path;
    await page.click('[data-action="move"]');
    await page.waitForSelector(".zv-folders input[name='folder']", { timeout: waitBound(8000) });
    await page.$eval(".zv-folders input[name='folder']", (e) => {
      e.value = "";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.type(".zv-folders input[name='folder']", other);
    await page.click(".zv-folders-go button[type='submit']");
    await page.waitForFunction((p) => document.querySelector(".zv-folders")?.dataset.path === p, { timeout: waitBound(8000) }, other);
    await page.waitForSelector('.zv-folders [data-action="choose"]:not([disabled])', { timeout: waitBound(8000) });
    await page.click('.zv-folders [data-action="choose"]');
    await page.waitForSelector('[data-page="projectsettings"] .zv-error', { timeout: waitBound(8000) });
    const text = await page.$eval('[data-page="projectsettings"] .zv-error', (e) => e.textContent);
    assert(text.startsWith("that folder is already the folder of project"), text);
    const cfg = (await rest(m, "/api/project/shop/config")).json;
    assert(cfg.root !== other, cfg.root);
    await page.setViewport({ width: 1280, height: 860 });
  });

  await check("index: a run of a larger project paused and resumed from its controls", async () => {
    const dir = path.join(fixtureRoot, "large");
    for (let d = 0; d < 40; d++) {
      fs.mkdirSync(path.join(dir, `pkg${d}`), { recursive: true });
      for (let f = 0; f < 100; f++) {
        const body = Array.from({ length: 12 }, (_, i) => `def f${i}_${f}(x):\n    return x + ${i}\n`).join("\n");
        fs.writeFileSync(path.join(dir, `pkg${d}`, `m${f}.py`), body);
      }
    }
    const added = await inPage("/api/project/add", "POST", { name: "large", path: dir });
    assert(added.status === 200, added.text);
    const id = added.json.project.id;
    // The first index run of the new project ends before the test goes on.
    const idle = async () => {
      for (let i = 0; i < 600; i++) {
        const p = await rest(m, `/api/project/${id}/progress`);
        if (p.status === 200 && p.json && p.json.running === false && (p.json.phase === "done" || p.json.phase === "")) return;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error("the index run did not end");
    };
    await idle();
    for (const [width, height, label] of widths) {
      await page.setViewport({ width, height });
      await visit(page, `#/p/${id}/index`, "index");
      await page.waitForSelector('[data-section="controls"] [data-action="restart"]', { timeout: waitBound(8000) });
      await page.click('[data-section="controls"] [data-action="restart"]');
      await page.waitForSelector('[data-section="controls"] [data-action="pause"]', { timeout: waitBound(8000) });
      await page.click('[data-section="controls"] [data-action="pause"]');
      await page.waitForSelector('.zv-run[data-paused="true"]', { timeout: waitBound(8000) });
      const p = (await rest(m, `/api/project/${id}/progress`)).json;
      assert(p.running === true && p.paused === true, JSON.stringify(p));
      await shot(page, `en-index-paused-${label}`);
      await page.click('[data-section="controls"] [data-action="resume"]');
      await page.waitForSelector('.zv-run[data-active="false"]', { timeout: waitBound(60000) });
      await page.waitForFunction(() => Number((document.querySelector('[data-field="stat-files"]')?.textContent || "0").replace(/\D/g, "")) >= 4000, { timeout: waitBound(15000) });
      await idle();
    }
    await page.setViewport({ width: 1280, height: 860 });
    const stats = (await rest(m, `/api/project/${id}/stats`)).json;
    assert(stats.files === 4000, JSON.stringify(stats).slice(0, 200));
    const dbs = (await rest(m, `/api/project/${id}/db-stats`)).json;
    assert(dbs.dbs.some((d) => d.name === "index"), JSON.stringify(dbs));
    const paused = await rest(m, `/api/project/${id}/index-control`, { method: "POST", body: { action: "pause" } });
    assert(paused.status === 200 && paused.json.not_running === true, paused.text);
  });

  await check("logs: a day's system log, filtered by category, deleted after its confirmation", async () => {
    const dates = (await rest(m, "/api/project/shop/syslog-dates")).json;
    assert(Array.isArray(dates) && dates.length > 0, JSON.stringify(dates));
    const day = dates[0];
    const all = (await rest(m, `/api/project/shop/syslog?date=${day}`)).json;
    assert(all.count > 0, JSON.stringify(all));
    for (const [width, height, label] of widths) {
      await page.setViewport({ width, height });
      await visit(page, "#/p/shop/logs", "logs");
      await page.waitForSelector('[data-page="logs"] [data-section="entries"]', { timeout: waitBound(8000) });
      const shown = await page.$eval('[data-section="entries"]', (e) => Number(e.dataset.count));
      assert(shown === all.count, `${label}: ${shown} vs ${all.count}`);
      await shot(page, `en-logs-${label}`);
    }
    const cat = all.entries[0].cat;
    await page.select('[data-page="logs"] select[name="cat"]', cat);
    await page.waitForFunction((c) => [...document.querySelectorAll('[data-section="entries"] tbody tr')].every((r) => r.dataset.cat === c), { timeout: waitBound(8000) }, cat);
    await page.click('[data-page="logs"] [data-action="delete"]');
    // The page may redraw before the deletion is answered: wait for its answer.
    const deleted = page.waitForResponse((r) => r.url().includes("/api/project/shop/syslog?") && r.request().method() === "DELETE", { timeout: waitBound(8000) });
    await page.click('[data-page="logs"] [data-action="delete-confirm"]');
    assert((await deleted).status() === 200, "delete");
    await page.waitForFunction(() => !document.querySelector('[data-section="entries"]') || document.querySelector('[data-page="logs"] select[name="day"]'), { timeout: waitBound(8000) });
    const left = await rest(m, `/api/project/shop/syslog?date=${day}`);
    assert(left.json.count === 0 || left.json.entries.every((e) => e.time > all.entries[all.count - 1].time), left.text.slice(0, 300));
    await page.setViewport({ width: 1280, height: 860 });
  });
}
