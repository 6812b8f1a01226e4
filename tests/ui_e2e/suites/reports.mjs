// The Reports page over the shop's agent reports, seeded through the journal
// route as agents send them: the list with its measured minutes chart, notes
// and the markdown download; one report opened as a session; the week with
// its plan figures; the German texts. At a phone's width and a laptop's.
import { waitBound } from "../../testing/bounds.mjs";
export default async function reports(ctx) {
  const { m, page, check, assert, shot, rest, visit, settle } = ctx;
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  await check("reports: the list, the minutes chart, a session, the week and the German texts", async () => {
    try {
      const seeded = [];
      for (const [agent, vote, notes] of [["heron", 8, "the brief saved a lot of reading"], ["kestrel", 6, "grep results were cut"]]) {
        const r = await rest(m, "/api/project/shop/set", {
          method: "POST",
          body: { topic: "Agents.Reports", type: "decision", payload: { summary: `${agent} finished`, report: { vote, notes } } },
          headers: { "X-Zorvane-Agent": agent },
        });
        assert(r.status === 200 && typeof r.json.report === "string" && r.json.report.startsWith("report r_"), r.text);
        seeded.push(r.json.report.split(":")[0].slice("report ".length));
      }
      const list = (await rest(m, "/api/project/shop/reports?days=7")).json;
      assert(list && list.count >= 2 && list.notes.some((n) => n.text === "grep results were cut"), JSON.stringify(list).slice(0, 400));

      for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
        await page.setViewport({ width, height });
        await visit(page, "#/p/shop/reports", "reports");
        await page.waitForSelector('[data-page="reports"] [data-section="list"]', { timeout: waitBound(8000) });
        const count = await page.$eval('[data-section="list"]', (e) => Number(e.dataset.count));
        assert(count >= 2, `${label}: ${count}`);
        await page.waitForSelector('[data-section="minutes"] [data-agent="heron"]', { timeout: waitBound(8000) });
        const notes = await text('[data-section="notes"]');
        assert(notes.includes("the brief saved a lot of reading") && notes.includes("(8/10)"), notes);
        const href = await page.$eval('[data-section="list"] [data-action="download-md"]', (a) => a.getAttribute("href"));
        const md = await page.evaluate(async (h) => {
          const r = await fetch(h);
          return { type: r.headers.get("content-type"), text: await r.text() };
        }, href);
        assert(md.type === "text/markdown; charset=utf-8" && md.text.startsWith("# Zorvane agent reports"), JSON.stringify(md).slice(0, 300));
        await shot(page, `en-reports-${label}`);
      }

      // One report as a session, the tab clicked once the page is quiet (as
      // after a visit): a click while answers still redraw the page can miss.
      await settle(page);
      // A key pressed the moment the field appears, before the page's
      // after-paint work has run, stays in the field.
      const early = await page.evaluate(async () => {
        document.querySelector('[data-action="view-session"]').click();
        let f = null;
        for (let i = 0; i < 50 && !f; i++) {
          await Promise.resolve();
          f = document.querySelector('input[name="session"]');
        }
        if (!f) return "(no field)";
        f.value = "r";
        f.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((r) => setTimeout(r, 150));
        const kept = f.value;
        document.querySelector('[data-action="view-list"]').click();
        return kept;
      });
      assert(early === "r", `early key: ${JSON.stringify(early)}`);
      await page.waitForSelector('input[name="days"]', { timeout: waitBound(8000) });
      await page.click('[data-action="view-session"]');
      await page.waitForSelector('input[name="session"]', { timeout: waitBound(8000) });
      await page.type('input[name="session"]', seeded[0]);
      await page.keyboard.press("Tab");
      try {
        await page.waitForSelector('[data-field="session-md"]', { timeout: waitBound(8000) });
      } catch (err) {
        // What the page showed instead (the check's own report reloads it).
        const shown = await page.$eval('[data-page="reports"]', (e) => e.innerText).catch(() => "");
        const typed = await page.$eval('input[name="session"]', (e) => e.value).catch(() => "(no field)");
        throw new Error(`no session shown for ${seeded[0]} (field: ${JSON.stringify(typed)}): ${shown.replace(/\s+/g, " ").slice(0, 400)}`);
      }
      const sessionMd = await text('[data-field="session-md"]');
      assert(sessionMd.startsWith("## heron"), sessionMd.slice(0, 200));
      await shot(page, "en-reports-session");

      // The week.
      await page.click('[data-action="view-week"]');
      await page.waitForSelector('[data-section="week"] [data-field="planned"]', { timeout: waitBound(8000) });
      const week = (await rest(m, "/api/project/shop/reports?op=weekly")).json;
      const shownWeek = await page.$eval('[data-section="week"]', (e) => e.dataset.week);
      assert(shownWeek === week.week, `${shownWeek} vs ${week.week}`);
      const planned = await text('[data-field="planned"] td');
      assert(planned.trim() === String(week.tasks.planned), planned);
      await shot(page, "en-reports-week");

      // German.
      const de = await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
      await visit(page, "#/p/shop/reports", "reports");
      await page.waitForSelector('[data-action="view-week"]', { timeout: waitBound(8000) });
      assert((await text('[data-action="view-week"]')) === "Woche", await text('[data-action="view-week"]'));
      await page.waitForSelector('[data-section="list"] [data-action="download-md"]', { timeout: waitBound(8000) });
      assert((await text('[data-section="list"] [data-action="download-md"]')) === "Markdown herunterladen");
      await shot(page, "de-reports");
    } finally {
      await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      await page.setViewport({ width: 1280, height: 860 });
      await page.reload({ waitUntil: "load" });
    }
  });
}
