// The person's tasks, the team workflow and the Manager page: the test-only
// program beside the program under test, with a team installed from
// ZVTEST_TEAM_FIXTURE (the signed-in person is its owner). On a project of
// no team: create, edit and delete a personal task from the Plan page's
// "My tasks" tab; on the team project: send the plan, send a task back (a
// blank reason refused before sending), the manager's member rows; the
// refusal without a signed-in person with its hint; the German texts; at a
// phone's width and a laptop's.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

export default async function planner(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-planner-"));
  const team = path.join(tmp, "team");
  const solo = path.join(tmp, "solo");
  for (const d of [team, solo]) {
    fs.mkdirSync(d);
    fs.writeFileSync(path.join(d, "main.py"), "def main():\n    return 1\n");
  }
  const fixture = path.join(tmp, "team.json");
  fs.writeFileSync(
    fixture,
    JSON.stringify({
      team: { id: "team1", name: "Team" },
      members: [
        { user_id: "u-own", email: "own@x.io", role: "owner" },
        { user_id: "u-ann", email: "ann@x.io", role: "member" },
      ],
      folders: { [team]: "tp1" },
      me: "own@x.io",
    }),
  );
  const projects = [
    { id: "team", name: "team", path: team },
    { id: "solo", name: "solo", path: solo },
  ];

  const session = async (machine, bctx) => {
    const page = await watch(await bctx.newPage(), "planner");
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(await machine.signinLink(), { waitUntil: "load" });
    await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
    return page;
  };
  // A fresh load of the address: another query makes it a new document at
  // once.
  const go = async (page, hash, selector) => {
    const base = new URL(page.url()).origin;
    await page.goto(`${base}/?load=${Date.now()}${hash}`, { waitUntil: "load" });
    await page.waitForSelector(selector, { timeout: waitBound(8000) });
    await settle(page);
  };
  const noSideways = async (page, label) => {
    const ok = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
    assert(ok, `${label}: the page scrolls sideways`);
  };

  await check("planner: personal tasks, the plan send, send back, the manager rows, German texts", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const m2 = await startMachine(program, { prefix: "zv-ui-planner-m-", projects, env: { ZVTEST_TEAM_FIXTURE: fixture } });
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      const page = await session(m2, bctx);

      // My tasks on a project of no team: create, edit, delete.
      await go(page, "#/p/solo/plan", '[data-page="plan"] [data-action="view-mine"]');
      await page.click('[data-action="view-mine"]');
      await page.waitForSelector('[data-action="my-new"]', { timeout: waitBound(8000) });
      await page.click('[data-action="my-new"]');
      await page.type('[data-form="my-create"] input[name="title"]', "Read the release notes");
      await page.click('[data-form="my-create"] [data-action="save"]');
      await page.waitForSelector('[data-key="P-1"]', { timeout: waitBound(8000) });
      const listed = await rest(m2, "/api/project/solo/mytasks");
      assert(listed.status === 200 && listed.json.count === 1, listed.text);
      const mine = listed.json.tasks[0];
      assert(mine.assignee_email === "own@x.io" && mine.source === "personal", listed.text);
      await page.click('[data-key="P-1"]');
      await page.waitForSelector(`[data-mydetail="${mine.id}"]`, { timeout: waitBound(8000) });
      await page.click('[data-action="my-edit"]');
      await page.click('[data-form="my-edit"] input[name="title"]', { clickCount: 3 });
      await page.type('[data-form="my-edit"] input[name="title"]', "Read the whole spec");
      await page.click('[data-form="my-edit"] [data-action="save"]');
      await page.waitForFunction(
        () => document.querySelector('[data-key="P-1"] [data-field="title"]')?.textContent === "Read the whole spec",
        { timeout: waitBound(8000) },
      );
      // The history is read after the edit lands: wait for its row too.
      const historyRows = () =>
        page.$$eval('[data-section="my-history"] tr', (es) => es.map((e) => e.getAttribute("data-field")));
      await page
        .waitForFunction(
          () => [...document.querySelectorAll('[data-section="my-history"] tr')].some((e) => e.getAttribute("data-field") === "title"),
          { timeout: waitBound(8000) },
        )
        .catch(() => {});
      const rows = await historyRows();
      assert(rows[0] === "created" && rows.includes("title"), rows.join(","));
      await shot(page, "en-planner-mine");
      await page.click('[data-action="my-delete"]');
      await page.click('[data-action="my-delete-yes"]');
      await page.waitForSelector('[data-section="my-tasks"][data-field="none"]', { timeout: waitBound(8000) });
      const gone = await rest(m2, "/api/project/solo/mytasks");
      assert(gone.json.count === 0, gone.text);

      // The team project: a pending task for Ann, the plan send.
      const made = await rest(m2, "/api/project/team/tasks", { method: "POST", body: { title: "Login page", assignee_email: "ann@x.io" } });
      assert(made.status === 200 && made.json.task.pending_send === true, made.text);
      const t1 = made.json.task;
      await go(page, "#/p/team/plan", '[data-page="plan"] [data-action="send-plan"]');
      await page.click('[data-action="send-plan"]');
      await page.waitForSelector('[data-section="sent"] [data-member="ann@x.io"]', { timeout: waitBound(8000) });
      const sentText = await page.$eval('[data-section="sent"] [data-member="ann@x.io"]', (e) => e.textContent);
      assert(sentText.includes("T-1"), sentText);

      // Send back: a blank reason is refused before anything is sent.
      await page.click('[data-key="T-1"]');
      await page.waitForSelector(`[data-detail="${t1.id}"] [data-action="send-back"]`, { timeout: waitBound(8000) });
      await page.click('[data-action="send-back"]');
      await page.click('[data-form="send-back"] [data-action="send-back-go"]');
      await page.waitForSelector('[data-form="send-back"] .zv-error', { timeout: waitBound(8000) });
      const blank = await page.$eval('[data-form="send-back"] .zv-error', (e) => e.textContent);
      assert(blank === "Give a reason to send the task back.", blank);
      assert((await rest(m2, `/api/project/team/tasks/${t1.id}`)).json.task.status === "open", "sent back without a reason");
      await page.type('[data-form="send-back"] textarea[name="reason"]', "needs tests");
      await page.click('[data-form="send-back"] [data-action="send-back-go"]');
      await page.waitForSelector('[data-field="sent-back-reason"]', { timeout: waitBound(8000) });
      const back = await rest(m2, `/api/project/team/tasks/${t1.id}`);
      assert(back.json.task.status === "sent_back" && back.json.task.sent_back_reason === "needs tests", back.text);
      await shot(page, "en-planner-sent-back");

      // The manager's rows at both widths: the owner, Ann, the unassigned last.
      await rest(m2, "/api/project/team/tasks", { method: "POST", body: { title: "Nobody's" } });
      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await go(page, "#/p/team/manager", '[data-page="manager"] [data-section="members"]');
        const members = await page.$$eval('[data-section="members"] [data-member]', (es) => es.map((e) => e.getAttribute("data-member")));
        assert(members.join(",") === "own@x.io,ann@x.io,", members.join(","));
        const keys = await page.$$eval('[data-member="ann@x.io"] [data-key]', (es) => es.map((e) => e.getAttribute("data-key")));
        assert(keys.join(",") === "T-1", keys.join(","));
        await noSideways(page, label);
        await shot(page, `en-manager-${label}`);
        await go(page, "#/p/solo/plan", '[data-action="view-mine"]');
        await page.click('[data-action="view-mine"]');
        await page.waitForSelector('[data-action="my-new"]', { timeout: waitBound(8000) });
        await noSideways(page, `${label} my tasks`);
      }

      // German.
      const de = await rest(m2, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
      await go(page, "#/p/team/plan", '[data-action="view-mine"]');
      const tab = await page.$eval('[data-action="view-mine"]', (e) => e.textContent);
      assert(tab === "Meine Aufgaben", tab);
      const send = await page.$eval('[data-action="send-plan"]', (e) => e.textContent);
      assert(send === "Plan senden", send);
      await go(page, "#/p/team/manager", '[data-section="members"]');
      const last = await page.$eval('[data-member="ann@x.io"]', (e) => e.textContent);
      assert(last.includes("Letzte Aktivität"), last);
      await shot(page, "de-manager");
      const got = problems.slice(before);
      assert(got.length === 0, got.join("\n"));
    } finally {
      await bctx.close();
      await m2.stop();
    }
  });

  await check("planner: without a signed-in person a personal task is refused with the hint", async () => {
    const m3 = await startMachine(program, { prefix: "zv-ui-planner-n-", projects: [projects[1]] });
    const bctx = await browser.createBrowserContext();
    try {
      const page = await session(m3, bctx);
      await page.setViewport({ width: 390, height: 844 });
      await go(page, "#/p/solo/plan", '[data-action="view-mine"]');
      await page.click('[data-action="view-mine"]');
      await page.waitForSelector('[data-action="my-new"]', { timeout: waitBound(8000) });
      await page.click('[data-action="my-new"]');
      await page.type('[data-form="my-create"] input[name="title"]', "x");
      await page.click('[data-form="my-create"] [data-action="save"]');
      await page.waitForSelector('[data-field="signin-hint"]', { timeout: waitBound(8000) });
      const err = await page.$eval('[data-form="my-create"] .zv-error', (e) => e.textContent);
      assert(err === "assignee_email must be an email address", err);
      await noSideways(page, "phone refusal");
      await shot(page, "en-planner-nobody");
    } finally {
      await bctx.close();
      await m3.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
