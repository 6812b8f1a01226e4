// The Outbox page: the writes waiting in the shop's project outbox, one still
// pending and one failed with the reason kept beside it, the counts above the
// table, and "Send now", which flushes the queue on the daemon. A lock file of
// a running flush keeps the pending item in place until the suite lifts it,
// so the daemon's own background flush cannot send it early.
import fs from "node:fs";
import path from "node:path";
import { waitBound } from "../../testing/bounds.mjs";

export default async function outbox(ctx) {
  const { m, page, check, assert, shot, rest, shopDir } = ctx;
  await check("outbox: pending and failed items, the counts and Send now", async () => {
    const box = path.join(shopDir, ".zorvane", "outbox");
    const failedDir = path.join(box, "failed");
    fs.mkdirSync(failedDir, { recursive: true });
    const lock = path.join(box, ".flushing");
    fs.writeFileSync(lock, "1\n");
    const item = (p, body) =>
      JSON.stringify({ v: 1, method: "POST", path: p, headers: { "X-Zorvane-Agent": "e2e" }, body, queued: new Date(Date.now() - 5 * 60000).toISOString(), reason: "daemon not reachable" }, null, 2);
    const pending = "0000000000000000001-aaaaaaaa.json";
    const failed = "0000000000000000002-bbbbbbbb.json";
    fs.writeFileSync(path.join(box, pending), item("/api/project/shop/fact", { text: "Outbox replay keeps this fact" }));
    fs.writeFileSync(path.join(failedDir, failed), item("/api/project/elsewhere/fact", { text: "never sent" }));
    fs.writeFileSync(path.join(failedDir, failed + ".why.txt"), "HTTP 404: unknown project elsewhere\n");
    try {
      await page.evaluate(() => {
        location.hash = "#/outbox";
      });
      await page.waitForSelector(`[data-page="outbox"] [data-item="${failed}"]`, { timeout: waitBound(8000) });
      const text = async (sel) => page.$eval(sel, (e) => e.textContent);
      assert((await text('[data-count="pending"]')) === "Waiting: 1", await text('[data-count="pending"]'));
      assert((await text('[data-count="failed"]')) === "Failed: 1", await text('[data-count="failed"]'));
      const row = `[data-item="${pending}"]`;
      assert((await page.$eval(row, (e) => e.dataset.state)) === "pending");
      assert((await text(`${row} [data-field="path"]`)) === "/api/project/shop/fact");
      const where = await text(`${row} [data-field="where"]`);
      assert(where.startsWith("project outbox") && where.includes(shopDir), where);
      assert((await page.$eval(`[data-item="${failed}"]`, (e) => e.dataset.state)) === "failed");
      const why = await text(`[data-item="${failed}"] [data-field="why"]`);
      assert(why.trim() === "HTTP 404: unknown project elsewhere", why);
      await shot(page, "en-outbox");

      // Under the lock the flush keeps the item; the answer says so.
      const post = page.waitForRequest((r) => r.url().endsWith("/api/outbox") && r.method() === "POST");
      await page.click('[data-action="send"]');
      await post;
      await page.waitForSelector('[data-field="result"]', { timeout: waitBound(8000) });
      const kept = await text('[data-field="result"]');
      assert(kept === "Sent 0, still waiting 1, failed 0.", kept);

      // Without it the item goes through and leaves the table.
      fs.rmSync(lock);
      await page.click('[data-action="send"]');
      await page.waitForFunction((n) => !document.querySelector(`[data-item="${n}"]`), { timeout: waitBound(8000) }, pending);
      const sent = await text('[data-field="result"]');
      assert(sent === "Sent 1, still waiting 0, failed 0.", sent);
      assert((await text('[data-count="pending"]')) === "Waiting: 0");
      const fact = await rest(m, "/api/project/shop/facts");
      assert(fact.status === 200 && fact.text.includes("Outbox replay keeps this fact"), fact.text);

      // With the failed item gone too the page says the outbox is empty.
      fs.rmSync(failedDir, { recursive: true });
      await page.click('[data-action="send"]');
      await page.waitForSelector('[data-section="outbox"][data-field="none"]', { timeout: waitBound(8000) });
    } finally {
      fs.rmSync(box, { recursive: true, force: true });
    }
  });
}
