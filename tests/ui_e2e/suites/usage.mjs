// The Usage page over a Claude Code log of the machine's home: "Refresh now"
// reads it (the progress state while the pass runs, then its counts), the
// totals and the rows by tool equal the REST answer, a new answer in the log
// moves them after the next refresh, and a price above the limit shows the
// daemon's 400 text. At a phone's width and a laptop's.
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
}
