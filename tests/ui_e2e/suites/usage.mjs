// The Usage page over a Claude Code log of the machine's home: "Refresh now"
// reads it (the progress state while the pass runs, then its counts), the
// totals and the rows by tool equal the REST answer, a new answer in the log
// moves them after the next refresh, and a price above the limit shows the
// daemon's 400 text. At a phone's width and a laptop's. The Insights,
// Pattern and Limits tabs: the sessions, the heat grid's cells and the limit
// hits equal the REST answers.
import fs from "node:fs";
import path from "node:path";
import { waitBound } from "../../testing/bounds.mjs";

let n = 0;
function line(cwd, input, output) {
  n++;
  return (
    JSON.stringify({
      type: "assistant",
      sessionId: "ui-s1",
      cwd,
      timestamp: new Date(Date.now() - 120_000).toISOString(),
      requestId: `ui-r${n}`,
      message: { id: `ui-m${n}`, model: "claude-sonnet-4-5", usage: { input_tokens: input, output_tokens: output } },
    }) + "\n"
  );
}

export default async function usage(ctx) {
  const { m, page, check, assert, shot, rest, shopDir } = ctx;
  const log = path.join(m.env.HOME, ".claude", "projects", "ui", "s.jsonl");
  fs.mkdirSync(path.dirname(log), { recursive: true });
  fs.writeFileSync(log, line(shopDir, 1200, 30) + line(path.join(shopDir, "src"), 800, 20));

  const value = (sel) => page.$eval(sel, (e) => Number(e.dataset.value));
  const restTotals = async () => {
    const r = await rest(m, "/api/usage?days=30");
    assert(r.status === 200, r.text);
    return r.json.view;
  };

  await check("usage: refresh, the totals equal the REST answer, a new record moves them, a bad price", async () => {
    for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
      await page.setViewport({ width, height });
      await page.goto(m.base + "/#/p/shop/usage", { waitUntil: "load" });
      await page.waitForSelector('[data-page="usage"] [data-section="totals"]', { timeout: waitBound(8000) });
      if (label === "phone") {
        await page.click('[data-action="refresh"]');
        await page.waitForSelector('[data-page="usage"] [data-field="run"]', { timeout: waitBound(15000) });
        const run = await page.$eval('[data-field="run"]', (e) => e.textContent);
        assert(/^Read 1 file\(s\), 2 record\(s\)/.test(run), run);
      }
      let want = await restTotals();
      await page.waitForFunction((t) => Number(document.querySelector('[data-section="totals"] [data-field="tokens"]')?.dataset.value) === t, { timeout: waitBound(8000) }, want.totals.total_tokens);
      assert(want.totals.tokens.input >= 2000, JSON.stringify(want.totals));
      assert((await value('[data-section="totals"] [data-field="cost"]')) === want.totals.api_equiv_usd);
      const tool = want.by_tool.find((b) => b.key === "claude_code");
      assert((await value('[data-section="by-tool"] [data-key="claude_code"] [data-field="input"]')) === tool.tokens.input);
      assert((await page.$$('[data-section="chart"] rect[data-day]')).length === want.days);
      await shot(page, `en-usage-${label}`);
    }

    // A new answer in the log: the next refresh moves the page's figures.
    fs.appendFileSync(log, line(shopDir, 5000, 50));
    const before = await value('[data-section="totals"] [data-field="tokens"]');
    await page.click('[data-action="refresh"]');
    const after = before + 5050;
    await page.waitForFunction((t) => Number(document.querySelector('[data-section="totals"] [data-field="tokens"]')?.dataset.value) === t, { timeout: waitBound(15000) }, after);
    assert((await restTotals()).totals.total_tokens === after);

    // A price beyond the limit: the daemon's own refusal.
    await page.type('[data-section="price-form"] input[name="model"]', "ui-model");
    await page.type('[data-section="price-form"] input[name="input"]', "10000.01");
    await page.click('[data-action="save-price"]');
    await page.waitForSelector('[data-page="usage"] .zv-error', { timeout: waitBound(8000) });
    const err = await page.$eval('[data-page="usage"] .zv-error', (e) => e.textContent.trim());
    assert(err === "prices are USD per million tokens, 0..10000", err);
    const prices = await rest(m, "/api/usage/prices");
    assert(!prices.json.prices.some((p) => p.model === "ui-model"), "the refused row was stored");
  });

  await check("usage: the insights, pattern and limits tabs equal their REST answers", async () => {
    // A session that reads memory first, and a rate-limit line.
    const mem = path.join(m.env.HOME, ".claude", "projects", "ui", "mem.jsonl");
    const ts = (ago) => new Date(Date.now() - ago).toISOString();
    const base = { sessionId: "ui-mem", cwd: shopDir, type: "assistant" };
    fs.writeFileSync(
      mem,
      [
        { ...base, uuid: "ui-mem-1", timestamp: ts(300_000), requestId: "ui-mr1", message: { id: "ui-mm1", model: "claude-sonnet-4-5", content: [{ type: "tool_use", id: "toolu_ui_mem", name: "mcp__zorvane__memory_get", input: {} }], usage: { input_tokens: 300, output_tokens: 3 } } },
        { ...base, uuid: "ui-mem-2", timestamp: ts(240_000), requestId: "ui-mr2", message: { id: "ui-mm2", model: "claude-sonnet-4-5", content: [{ type: "text", text: "ok" }], usage: { input_tokens: 200, output_tokens: 2 } } },
        { ...base, uuid: "ui-mem-3", timestamp: ts(200_000), error: "rate_limit", message: { id: "ui-mm3", model: "claude-sonnet-4-5", content: [{ type: "text", text: "limit" }] } },
      ]
        .map((l) => JSON.stringify(l) + "\n")
        .join(""),
    );
    const run = await rest(m, "/api/usage/refresh", { method: "POST" });
    assert(run.status === 200 && run.json.ok, run.text);
    const insights = (await rest(m, "/api/usage/insights?days=30")).json;
    const pattern = (await rest(m, "/api/usage/pattern?days=30")).json;
    const limits = (await rest(m, "/api/usage/limits?days=30")).json;
    assert(insights.sessions.some((x) => x.session === "ui-mem" && x.from_memory && x.zorvane_calls === 1), JSON.stringify(insights.sessions));
    assert(limits.total >= 1, JSON.stringify(limits));
    assert(pattern.heat.claude_code, JSON.stringify(pattern.heat));

    for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
      await page.setViewport({ width, height });
      await page.goto(m.base + "/#/p/shop/usage", { waitUntil: "load" });
      await page.waitForSelector('[data-page="usage"] [data-tab="insights"]', { timeout: waitBound(8000) });

      await page.click('[data-tab="insights"]');
      await page.waitForSelector('[data-tabview="insights"] [data-section="compare"]', { timeout: waitBound(8000) });
      const rows = await page.$$eval('[data-section="sessions"] tbody tr', (trs) => trs.map((tr) => [tr.dataset.session, Number(tr.querySelector('[data-field="total"]').dataset.value)]));
      assert(JSON.stringify(rows) === JSON.stringify(insights.sessions.map((x) => [x.session, x.total_tokens])), JSON.stringify(rows));
      const enough = await page.$eval('[data-section="compare"]', (e) => e.dataset.enough);
      assert(enough === String(insights.compare.enough), enough);
      assert((await value('[data-section="summary"] [data-field="d30"]')) === insights.summary.d30.total_tokens);
      await shot(page, `en-usage-insights-${label}`);

      await page.click('[data-tab="pattern"]');
      await page.waitForSelector('[data-tabview="pattern"] [data-section="heat"][data-tool="claude_code"]', { timeout: waitBound(8000) });
      const cells = await page.$$eval('[data-section="heat"][data-tool="claude_code"] rect[data-row]', (rs) => rs.map((r) => [Number(r.dataset.row), Number(r.dataset.col), Number(r.dataset.value)]));
      assert(cells.length === 7 * 24, String(cells.length));
      for (const [d, h, v] of cells) assert(pattern.heat.claude_code[d][h] === v, `cell ${d},${h}: ${v} against ${pattern.heat.claude_code[d][h]}`);
      assert((await page.$$('[data-section="blocks"] circle')).length === pattern.blocks.length);
      const daily = await page.$$eval('[data-section="daily"] rect', (rs) => rs.filter((r) => Number(r.dataset.value) > 0).map((r) => [r.dataset.key, Number(r.dataset.value)]));
      const wantDaily = pattern.days.map((d) => [d.day, Object.values(d.tools).reduce((s, c) => s + c.tokens, 0)]).filter(([, n]) => n > 0);
      assert(JSON.stringify(daily) === JSON.stringify(wantDaily), JSON.stringify(daily));
      await shot(page, `en-usage-pattern-${label}`);

      await page.click('[data-tab="limits"]');
      await page.waitForSelector('[data-tabview="limits"] [data-field="total"]', { timeout: waitBound(8000) });
      assert((await value('[data-tabview="limits"] [data-field="total"]')) === limits.total);
      assert((await page.$$('[data-section="limits"] tbody tr')).length === limits.hits.length);
      await shot(page, `en-usage-limits-${label}`);
    }
  });
}
