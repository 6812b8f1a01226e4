// The Procedure page over the shop project seeded with the host's recorded
// hook inputs (tests/fixtures/hooks) posted to POST /hook as the tracking
// script posts them: the steps as a paged table, the agent's bar, the
// Activity tab, the trace hints switch, the markdown download, a refused
// range with the daemon's own text, and the German texts. At a laptop's
// width and a phone's.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const hooks = path.join(here, "../../fixtures/hooks/claude-code");

function ymd(d) {
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export default async function procedure(ctx) {
  const { m, page, check, assert, shot, rest, visit, settle, shopDir, problems } = ctx;
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  const setDate = (sel, v) =>
    page.$eval(
      sel,
      (e, val) => {
        e.value = val;
        e.dispatchEvent(new Event("change", { bubbles: true }));
      },
      v,
    );

  await check("procedure: hook steps paged, the activity tab, the hints switch, the report, a refused range, German texts", async () => {
    // Seed: 120 reads and one command that carries a credential, all of
    // them today's (ten minutes back would be yesterday just after midnight).
    const nowS = Date.now() / 1000;
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const first = Math.max(nowS - 600, midnight.getTime() / 1000);
    const gap = Math.min(1, (nowS - first) / 130);
    const post = async (file, i) => {
      const body = JSON.parse(fs.readFileSync(path.join(hooks, file), "utf8").replaceAll("/home/dev/proj", shopDir));
      body.tool_use_id = `toolu_e2e_proc_${i}`;
      const r = await rest(m, "/hook", {
        method: "POST",
        body,
        headers: {
          "X-Zorvane-Root": shopDir,
          "X-Zorvane-Event": "post",
          "X-Zorvane-Agent-Type": "claude-code",
          "X-Zorvane-TS": String(first + i * gap),
        },
      });
      assert(r.status === 200, `${file}: ${r.status} ${r.text}`);
    };
    for (let i = 0; i < 120; i++) await post("post-read.json", i);
    await post("post-bash-auth.json", 120);
    const today = ymd(new Date());
    const view = await rest(m, `/api/project/shop/procedure?from=${today}`);
    assert(view.status === 200, view.text);
    assert(view.json.total >= 121, `total ${view.json.total}`);
    assert(!view.text.includes("sk-live-"), "the credential reached the view");
    assert(view.json.steps.some((s) => s.tool === "Bash" && s.what.includes("[redacted]")), "the masked command");

    try {
      for (const [width, height, label] of [[1280, 800, "laptop"], [390, 844, "phone"]]) {
        await page.setViewport({ width, height });
        await page.goto(m.base + "/#/p/shop/procedure", { waitUntil: "load" });
        await visit(page, "#/p/shop/procedure", "procedure");
        await page.waitForSelector('[data-section="steps"] [data-step="0"]', { timeout: waitBound(8000) });
        const pageText = await text('[data-field="page"]');
        assert(pageText.startsWith("1–100 of "), pageText);
        assert((await page.$$('[data-section="steps"] [data-step]')).length === 100, "rows on the first page");
        await page.waitForSelector('[data-section="agents"] .zv-proc-bar');
        await shot(page, `en-procedure-${label}`);
        await page.click('[data-action="next"]');
        await page.waitForSelector('[data-section="steps"] [data-step="100"]', { timeout: waitBound(8000) });
        const second = await text('[data-field="page"]');
        assert(second.startsWith("101–"), second);
        await page.click('[data-action="prev"]');
        await page.waitForSelector('[data-section="steps"] [data-step="0"]', { timeout: waitBound(8000) });

        // Activity.
        await page.click('[data-tab="activity"]');
        await page.waitForSelector('[data-section="activity"] [data-group]', { timeout: waitBound(8000) });
        const reads = await text('[data-section="activity"] [data-group] [data-field="reads"]');
        assert(/^\d+ of \d+ files/.test(reads), reads);
        await shot(page, `en-procedure-activity-${label}`);
        await page.click('[data-tab="steps"]');
        await page.waitForSelector('[data-section="steps"] [data-step="0"]', { timeout: waitBound(8000) });
      }

      // The hints switch, read back through the route.
      await page.setViewport({ width: 1280, height: 800 });
      await page.waitForSelector('[data-action="hints"]');
      assert((await rest(m, "/api/project/shop/procedure?op=settings")).json.hints === "on", "hints on at first");
      await page.click('[data-action="hints"]');
      await page.waitForFunction(() => document.querySelector('[data-field="hints"]')?.textContent === "no hints are added", { timeout: waitBound(8000) });
      assert((await rest(m, "/api/project/shop/procedure?op=settings")).json.hints === "off", "hints off after the switch");
      await page.click('[data-action="hints"]');
      await page.waitForFunction(() => document.querySelector('[data-field="hints"]')?.textContent.startsWith("the hook adds"), { timeout: waitBound(8000) });

      // The markdown report behind the link.
      const href = await page.$eval('[data-action="markdown"]', (a) => a.getAttribute("href"));
      const got = await page.evaluate(async (h) => {
        const r = await fetch(h);
        return { status: r.status, type: r.headers.get("content-type"), text: await r.text() };
      }, href);
      assert(got.status === 200 && got.type === "text/markdown; charset=utf-8", JSON.stringify(got).slice(0, 300));
      assert(got.text.startsWith("# Procedure — shop — "), got.text.slice(0, 200));

      // A range over 31 days: the daemon's text. The browser logs each
      // refused request; those two are this check's own.
      const before = problems.length;
      await setDate("#zv-pr-from", "2024-01-01");
      await setDate("#zv-pr-to", "2024-03-01");
      await page.waitForFunction(() => document.querySelector(".zv-procedure .zv-error")?.textContent === "at most 31 days per request", { timeout: waitBound(8000) });
      await setDate("#zv-pr-from", "");
      await setDate("#zv-pr-to", "");
      await page.waitForSelector('[data-section="steps"] [data-step="0"]', { timeout: waitBound(8000) });
      const refused = (p) => p.includes("status of 400") && p.includes("/api/project/shop/procedure?");
      for (let i = problems.length - 1; i >= before; i--) if (refused(problems[i])) problems.splice(i, 1);

      // German.
      const de = await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
      await visit(page, "#/p/shop/procedure", "procedure");
      await page.waitForSelector('[data-section="steps"] [data-step="0"]', { timeout: waitBound(8000) });
      const title = await text('[data-page="procedure"] h1');
      assert(title === "Ablauf", title);
      const tab = await text('[data-tab="activity"]');
      assert(tab === "Aktivität", tab);
      const pager = await text('[data-field="page"]');
      assert(pager.startsWith("1–100 von "), pager);
      await settle(page);
      await shot(page, "de-procedure");
    } finally {
      await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      await rest(m, "/api/project/shop/procedure", { method: "POST", body: { hints: "on" } });
      await page.setViewport({ width: 1280, height: 860 });
      await page.reload({ waitUntil: "load" });
    }
  });
}
