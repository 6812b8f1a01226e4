// The Alerts page on a machine of its own (it is restarted): a project whose
// outbox holds failed queued writes shows "outbox_failed" with its title and
// project, the count badge and the project's dot in the sidebar, at 390x844
// and 1280x800; dismissing it moves it behind the hidden toggle, and after a
// restart of the daemon it is still dismissed (the state file kept it).
import fs from "node:fs";
import path from "node:path";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

export default async function alerts(ctx) {
  const { m, browser, check, assert, watch, settle, shot } = ctx;
  await check("alerts: a failed queued write appears, a dismiss hides it and survives a restart", async () => {
    const work = fs.mkdtempSync(path.join(m.work, "alerts-"));
    const root = path.join(work, "proj");
    const failed = path.join(root, ".zorvane", "outbox", "failed");
    fs.mkdirSync(failed, { recursive: true });
    fs.writeFileSync(path.join(failed, "0000000000000000001-aaaaaaaa.json"), "{}\n");
    const projects = [{ id: "alerted", name: "Alerted", path: root }];
    let machine = await startMachine(m.program, { projects, prefix: "zv-alerts-" });
    const stateDir = machine.stateDir;
    const firstWork = machine.work;
    const key = "alerted|outbox_failed|";
    const page = await watch(await browser.newPage(), "alerts");
    const open = async (mm) => {
      const r = await page.goto(await mm.signinLink(), { waitUntil: "load" });
      assert(r && r.status() === 200, `sign-in answered ${r && r.status()}`);
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      await page.evaluate(() => {
        location.hash = "#/alerts";
      });
      await page.waitForSelector('[data-page="alerts"] [data-field="count"]', { timeout: waitBound(15000) });
      await settle(page);
    };
    try {
      const listed = await rest(machine, "/api/alerts");
      assert(listed.status === 200 && listed.json.alerts.some((a) => a.key === key), listed.text);
      for (const [width, height, label] of [
        [390, 844, "390"],
        [1280, 800, "1280"],
      ]) {
        await page.setViewport({ width, height });
        await open(machine);
        const sel = `[data-page="alerts"] [data-alert="${key}"]`;
        await page.waitForSelector(sel, { timeout: waitBound(8000) });
        const title = await page.$eval(`${sel} [data-field="title"]`, (e) => e.textContent);
        assert(title === "1 queued memory write(s) failed", title);
        const proj = await page.$eval(`${sel} [data-field="project"]`, (e) => e.textContent);
        assert(proj.includes("Alerted"), proj);
        if (width >= 1000) {
          // The sidebar: the count beside Alerts and the project's warning dot.
          const badge = await page.waitForSelector('[data-nav="alerts"] [data-field="alerts"]', { timeout: waitBound(8000) });
          assert((await badge.evaluate((e) => e.textContent)).trim() !== "", "badge");
          // Warn from the failed write, or error when this machine's disk is low too.
          const dot = await page.waitForSelector('[data-project="alerted"] [data-alert-dot]', { timeout: waitBound(8000) });
          const sev = await dot.evaluate((e) => e.dataset.alertDot);
          assert(sev === "warn" || sev === "error", sev);
        }
        // The page fits the narrow screen: no sideways scrolling of the list.
        const wide = await page.$eval('[data-section="alerts"]', (e) => e.scrollWidth <= e.clientWidth + 1);
        assert(wide, "the alert list scrolls sideways");
        await shot(page, `en-alerts-${label}`);
      }

      const post = page.waitForResponse((r) => r.url().endsWith("/api/alerts/dismiss") && r.request().method() === "POST");
      await page.click(`[data-alert="${key}"] [data-action="dismiss"]`);
      assert((await post).status() === 200, "dismiss");
      await page.waitForFunction((k) => !document.querySelector(`[data-section="alerts"] [data-alert="${k}"]`), { timeout: waitBound(8000) }, key);
      await page.click('[data-action="toggle-hidden"]');
      await page.waitForSelector(`[data-section="hidden"] [data-alert="${key}"] [data-action="restore"]`, { timeout: waitBound(8000) });
      const file = JSON.parse(fs.readFileSync(path.join(stateDir, "zorvane.alerts.json"), "utf8"));
      assert(file[key] && file[key].dismissed === true, JSON.stringify(file));

      // A restart keeps the dismissal.
      await machine.stop({ keep: true });
      machine = await startMachine(m.program, { projects, prefix: "zv-alerts2-", env: machine.env });
      const again = await rest(machine, "/api/alerts?fresh=1");
      assert(again.json.hidden.some((a) => a.key === key && a.dismissed), again.text);
      assert(!again.json.alerts.some((a) => a.key === key), again.text);
      await open(machine);
      await page.click('[data-action="toggle-hidden"]');
      await page.waitForSelector(`[data-section="hidden"] [data-alert="${key}"]`, { timeout: waitBound(8000) });
      await page.click(`[data-section="hidden"] [data-alert="${key}"] [data-action="restore"]`);
      await page.waitForSelector(`[data-section="alerts"] [data-alert="${key}"]`, { timeout: waitBound(8000) });
    } finally {
      await page.close();
      await machine.stop();
      fs.rmSync(work, { recursive: true, force: true });
      fs.rmSync(firstWork, { recursive: true, force: true });
    }
  });
}
