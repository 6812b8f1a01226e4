// The Manager page's standups on a team project: the test-only program
// beside the program under test, with a team installed from
// ZVTEST_TEAM_FIXTURE (this person is its owner). A task moved today makes
// the day's activity; the owner generates the range (the running state,
// then the counts), finds the report in the list, confirms the task's
// progress from it and shares every report again; at a phone's width and a
// laptop's. The program under test itself knows no team: its Manager page
// shows the refusal.
import fs from "node:fs";
import path from "node:path";
import { rest, startMachine, teamFolder } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

export default async function standups(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");
  const { tmp, dir, fixture } = teamFolder("zv-ui-standups-");

  await check("standups: generate, list and confirm from a report; reshare; no team", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const m2 = await startMachine(program, {
      prefix: "zv-ui-standups-m-",
      projects: [{ id: "team", name: "team", path: dir }],
      env: { ZVTEST_TEAM_FIXTURE: fixture },
    });
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      // Today's activity: a task of the owner's, moved on.
      const made = await rest(m2, "/api/project/team/tasks", { method: "POST", body: { title: "Login page", assignee_email: "own@x.io", planned_pct: 40 } });
      assert(made.status === 200, made.text);
      const task = made.json.task;
      const moved = await rest(m2, `/api/project/team/tasks/${task.id}`, { method: "PATCH", body: { status: "in_progress" } });
      assert(moved.status === 200, moved.text);

      const page = await watch(await bctx.newPage(), "standups");
      await page.setViewport({ width: 1280, height: 800 });
      await page.goto(await m2.signinLink(), { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      const open = async () => {
        await page.goto(`${m2.base}/?load=${Date.now()}#/p/team/manager`, { waitUntil: "load" });
        await page.waitForSelector('[data-section="standups"] [data-action="generate"]', { timeout: waitBound(8000) });
        await settle(page);
      };
      await open();
      const none = await page.$eval('[data-field="no-standups"]', (e) => e.textContent);
      assert(none === "No standup reports yet.", none);

      // Generate: the button is disabled while the request runs, then the counts.
      await page.click('[data-action="generate"]');
      await page.waitForSelector('[data-field="generated"]', { timeout: waitBound(15000) });
      const counts = await page.$eval('[data-field="generated"]', (e) => e.textContent);
      assert(/^1 report\(s\) for 1 member\(s\), \d{4}-\d\d-\d\d → \d{4}-\d\d-\d\d\.$/.test(counts), counts);
      const card = `[data-report][data-member="own@x.io"]`;
      await page.waitForSelector(`${card} [data-task="${task.key}"]`, { timeout: waitBound(8000) });
      const done = await page.$$eval(`${card} [data-list="done"] li`, (es) => es.map((e) => e.textContent));
      assert(done.length === 1 && done[0] === `${task.key} moved: open → in_progress`, done.join(" | "));
      const head = await page.$eval(`${card} h4`, (e) => e.textContent);
      assert(head === "Olga <own@x.io>", head);
      const proposed = await page.$eval(`${card} [data-task="${task.key}"] [data-field="proposed"]`, (e) => e.textContent);
      assert(proposed === "proposed 40% (planned)", proposed);
      // Nobody has a registered device in this build: listed as not shared.
      const notShared = await page.$$eval('[data-list="not-shared"] li', (es) => es.map((e) => e.textContent));
      assert(notShared.length === 1 && notShared[0].includes("Saved here, not shared"), notShared.join(" | "));
      await shot(page, "en-manager-standups-generated");

      // Confirm the task's progress from the report.
      const pct = `${card} [data-task="${task.key}"] input[name="pct"]`;
      await page.click(pct, { clickCount: 3 });
      await page.type(pct, "55");
      await page.click(`${card} [data-task="${task.key}"] [data-action="confirm-task"]`);
      await page.waitForSelector(`${card} [data-task="${task.key}"] [data-field="confirmed"]`, { timeout: waitBound(8000) });
      const confirmed = await page.$eval(`${card} [data-task="${task.key}"] [data-field="confirmed"]`, (e) => e.textContent);
      assert(confirmed === "confirmed 55% by own@x.io", confirmed);
      const got = await rest(m2, `/api/project/team/tasks/${task.id}`);
      assert(got.json.task.actual_pct === 55, got.text);

      // Share again: the failure of this build's key fetch is listed.
      await page.click('[data-action="reshare"]');
      await page.waitForSelector('[data-field="reshared"]', { timeout: waitBound(8000) });
      const reshared = await page.$eval('[data-field="reshared"]', (e) => e.textContent);
      assert(reshared === "0 report(s) shared.", reshared);
      const failed = await page.$$eval('[data-list="failed"] li', (es) => es.map((e) => e.textContent));
      assert(failed.length === 1 && failed[0].startsWith("r_"), failed.join(" | "));

      const listed = await rest(m2, "/api/project/team/manager/reports");
      assert(listed.status === 200 && listed.json.count === 1 && listed.json.last_generated, listed.text);

      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await open();
        await page.waitForSelector(`${card} [data-task="${task.key}"] [data-field="confirmed"]`, { timeout: waitBound(8000) });
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the page scrolls sideways`);
        await shot(page, `en-manager-standups-${label}`);
      }

      // The program under test knows no team: every form is refused.
      for (const [method, target] of [
        ["GET", "reports"],
        ["POST", "reports/generate"],
        ["POST", "reports/reshare"],
        ["POST", "reports/r_1/confirm"],
      ]) {
        const np = await rest(m, `/api/project/shop/manager/${target}`, { method, body: method === "POST" ? {} : undefined });
        assert(np.status === 409 && np.json.error === "not_team_project", `${target}: ${np.text}`);
      }
      const got2 = problems.slice(before);
      assert(got2.length === 0, got2.join("\n"));
    } finally {
      await bctx.close();
      await m2.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
