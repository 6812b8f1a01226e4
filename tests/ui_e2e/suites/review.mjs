// The Review page: what the review gate holds (a held write with its diff, a
// plan), Approve applying the held write once, Reject with a reason, and the
// project's review level; the verify command of a cloned project's settings
// shown in full and approved by the person (phone and laptop).
import fs from "node:fs";
import { waitBound } from "../../testing/bounds.mjs";

export default async function review(ctx) {
  const { m, page, check, assert, shot, rest, settle, shopDir } = ctx;
  await check("review: held write with its diff, a plan, approve and reject with a reason", async () => {
    const settings = `${shopDir}/.zorvane/settings.json`;
    const before = fs.existsSync(settings) ? fs.readFileSync(settings, "utf8") : null;
    const cfg = before ? JSON.parse(before) : {};
    fs.mkdirSync(`${shopDir}/.zorvane`, { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ ...cfg, review_required: "write" }));
    try {
      const held = await rest(m, "/api/project/shop/file-edit", {
        method: "POST",
        body: { file: "review-note.txt", content: "held line\n", agent: "otter" },
      });
      assert(held.status === 200 && held.json.ok === false && held.json.message.includes("held for review"), held.text);
      const plan = await rest(m, "/api/project/shop/review-plan", {
        method: "POST",
        body: { plan: "rename the cart totals", agent: "heron" },
        headers: { "X-Zorvane-Agent": "heron" },
      });
      assert(plan.status === 200 && plan.json.ok === true, plan.text);
      const planID = /\((rv_[0-9a-f]{12})\)/.exec(plan.json.message)[1];
      const bare = await rest(m, "/api/teams/reviews?project=shop");
      assert(bare.status === 401, bare.text);

      await page.evaluate(() => {
        location.hash = "#/p/shop/review";
      });
      await page.waitForSelector(`[data-page="review"] [data-review="${planID}"]`, { timeout: waitBound(8000) });
      const level = await page.$eval('[data-field="policy"]', (e) => e.textContent);
      assert(level.includes("write"), level);
      const writeID = await page.$eval('[data-review][data-kind="write"]', (e) => e.dataset.review);
      const after = await page.$eval(`[data-review="${writeID}"] [data-side="after"]`, (e) => e.textContent);
      assert(after === "held line\n", JSON.stringify(after));
      const planText = await page.$eval(`[data-review="${planID}"] [data-field="plan"]`, (e) => e.textContent);
      assert(planText === "rename the cart totals", planText);
      await shot(page, "en-review");

      // Each click once the page is quiet: a section still loading above the
      // button moves it between where the click is aimed and where it lands.
      await settle(page);
      await page.click(`[data-review="${writeID}"] [data-action="approve"]`);
      await page.waitForFunction((id) => !document.querySelector(`[data-review="${id}"]`), { timeout: waitBound(8000) }, writeID);
      assert(fs.readFileSync(`${shopDir}/review-note.txt`, "utf8") === "held line\n", "the held write is applied");

      await settle(page);
      await page.type(`[data-review="${planID}"] [data-field="reason"]`, "too broad");
      await page.click(`[data-review="${planID}"] [data-action="reject"]`);
      await page.waitForSelector('[data-page="review"] [data-section="reviews"][data-field="none"]', { timeout: waitBound(8000) });
      const evs = await rest(m, "/api/project/shop/events?kind=review&limit=20");
      const list = (evs.json && (evs.json.events || evs.json)) || [];
      const rejected = list.find((e) => e.object_id === planID && e.action === "rejected");
      assert(rejected && rejected.summary.endsWith(" \u2014 too broad"), evs.text.slice(0, 800));
    } finally {
      if (before === null) fs.rmSync(settings, { force: true });
      else fs.writeFileSync(settings, before);
    }
  });

  await check("review: a verify command waits, shown in full, until the person approves it (phone and laptop)", async () => {
    const settings = `${shopDir}/.zorvane/settings.json`;
    const before = fs.existsSync(settings) ? fs.readFileSync(settings, "utf8") : null;
    const cfg = before ? JSON.parse(before) : {};
    fs.mkdirSync(`${shopDir}/.zorvane`, { recursive: true });
    try {
      for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
        await page.setViewport({ width, height });
        const command = `echo checked-${label} > verify-${label}.txt && sh -c 'exit 0' # ${"x".repeat(120)}`;
        fs.writeFileSync(settings, JSON.stringify({ ...cfg, verify_command: command, verify_debounce: "0s" }));
        const state = await rest(m, "/api/project/shop/verify-command");
        assert(state.status === 200 && state.json.approved === false && state.json.command === command, state.text);
        // Not the person: refused, whoever names the hash.
        const bare = await rest(m, "/api/project/shop/verify-command", { method: "POST", body: { hash: state.json.hash } });
        assert(bare.status === 401, bare.text);
        await page.evaluate(() => {
          location.hash = "#/p/shop/commands";
        });
        await page.waitForSelector('[data-page="commands"]', { timeout: waitBound(8000) });
        await page.evaluate(() => {
          location.hash = "#/p/shop/review";
        });
        await page.waitForSelector('[data-page="review"] [data-section="verify"][data-state="pending"]', { timeout: waitBound(8000) });
        const shown = await page.$eval('[data-section="verify"] [data-field="command"]', (e) => e.textContent);
        assert(shown === command, `${label}: shown ${JSON.stringify(shown)}`);
        const fits = await page.$eval('[data-section="verify"] [data-action="approve-verify"]', (b) => b.getBoundingClientRect().right <= window.innerWidth);
        assert(fits, `${label}: the approve button is off screen`);
        await shot(page, `en-review-verify-${label}`);
        await settle(page);
        await page.click('[data-section="verify"] [data-action="approve-verify"]');
        await page.waitForSelector('[data-section="verify"][data-state="approved"]', { timeout: waitBound(8000) });
        const after = await rest(m, "/api/project/shop/verify-command");
        assert(after.json.approved === true, after.text);
      }
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
      if (before === null) fs.rmSync(settings, { force: true });
      else fs.writeFileSync(settings, before);
    }
  });
}
