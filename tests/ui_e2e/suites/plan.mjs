// The Plan page on a team project: the test-only program beside the program
// under test, with a team installed from ZVTEST_TEAM_FIXTURE and a git
// repository whose branch and commit name the task key. Create a task, edit
// it, a stale save that offers to reload, confirm the actual percent, link a
// commit, the code view, and the German texts; at a phone's width and a
// laptop's.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

function git(dir, args) {
  return execFileSync("git", ["-c", "user.name=Ann", "-c", "user.email=ann@x.io", "-c", "commit.gpgsign=false", ...args], {
    cwd: dir,
    encoding: "utf8",
    env: { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" },
  }).trim();
}

export default async function plan(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-plan-"));
  const dir = path.join(tmp, "team");
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, "login.py"), "def login():\n    return True\n");
  git(dir, ["init", "-q", "-b", "main"]);
  git(dir, ["add", "-A"]);
  git(dir, ["commit", "-q", "-m", "T-1 the login page"]);
  git(dir, ["branch", "feature/T-1-login"]);
  const head = git(dir, ["rev-parse", "HEAD"]);
  const fixture = path.join(tmp, "team.json");
  fs.writeFileSync(
    fixture,
    JSON.stringify({
      team: { id: "team1", name: "Team" },
      members: [
        { user_id: "u-own", email: "own@x.io", role: "owner" },
        { user_id: "u-ann", email: "ann@x.io", role: "member" },
      ],
      folders: { [dir]: "tp1" },
      me: "own@x.io",
    }),
  );

  await check("plan: create, edit, a stale save, confirm, link a commit, the code view, German texts", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const m2 = await startMachine(program, {
      prefix: "zv-ui-plan-m-",
      projects: [{ id: "team", name: "team", path: dir }],
      env: { ZVTEST_TEAM_FIXTURE: fixture },
    });
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      const page = await watch(await bctx.newPage(), "plan");
      await page.setViewport({ width: 1280, height: 800 });
      const link = await m2.signinLink();
      await page.goto(link, { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      // A fresh load, so the Plan page starts in its list view.
      const open = async () => {
        // Another query makes it a new document at once.
        await page.goto(`${m2.base}/?load=${Date.now()}#/p/team/plan`, { waitUntil: "load" });
        await page.waitForSelector('[data-page="plan"] [data-action="new"]', { timeout: waitBound(8000) });
        await settle(page);
      };
      await open();

      // Create.
      await page.click('[data-action="new"]');
      await page.type('[data-form="create"] input[name="title"]', "Login page");
      await page.type('[data-form="create"] input[name="assignee_email"]', "own@x.io");
      await page.click('[data-form="create"] [data-action="save"]');
      await page.waitForSelector('[data-key="T-1"]', { timeout: waitBound(8000) });
      const listed = await rest(m2, "/api/project/team/tasks");
      assert(listed.status === 200 && listed.json.count === 1, listed.text);
      const task = listed.json.tasks[0];

      // Edit.
      await page.click('[data-key="T-1"]');
      await page.waitForSelector(`[data-detail="${task.id}"] [data-action="edit"]`, { timeout: waitBound(8000) });
      await page.click('[data-action="edit"]');
      await page.click('[data-form="edit"] input[name="title"]', { clickCount: 3 });
      await page.type('[data-form="edit"] input[name="title"]', "Login and logout");
      await page.click('[data-form="edit"] [data-action="save"]');
      await page.waitForFunction(
        () => document.querySelector('[data-key="T-1"] [data-field="title"]')?.textContent.includes("Login and logout"),
        { timeout: waitBound(8000) },
      );

      // A stale save: the task changes behind the open form.
      await page.click('[data-action="edit"]');
      await page.waitForSelector('[data-form="edit"]', { timeout: waitBound(8000) });
      const other = await rest(m2, `/api/project/team/tasks/${task.id}`, { method: "PATCH", body: { description: "changed elsewhere" } });
      assert(other.status === 200, other.text);
      await page.click('[data-form="edit"] input[name="title"]', { clickCount: 3 });
      await page.type('[data-form="edit"] input[name="title"]', "too late");
      await page.click('[data-form="edit"] [data-action="save"]');
      await page.waitForSelector('[data-form="edit"] [data-action="reload"]', { timeout: waitBound(8000) });
      const stale = await page.$eval('[data-form="edit"] .zv-error', (e) => e.textContent);
      assert(stale === "this task changed since you opened it — reload and try again", stale);
      await shot(page, "en-plan-stale");
      await page.click('[data-form="edit"] [data-action="reload"]');
      await page.waitForFunction(() => !document.querySelector('[data-form="edit"]'), { timeout: waitBound(8000) });

      // The reload shows the change made elsewhere; its new line moves the
      // buttons below it, so wait for it before clicking one by position.
      await page.waitForFunction(
        () => document.querySelector('[data-field="description"]')?.textContent === "changed elsewhere",
        { timeout: waitBound(8000) },
      );

      // Confirm the actual percent (the owner's button).
      await page.click('[data-action="confirm"]');
      await page.waitForFunction(() => document.querySelector('[data-field="actual"]')?.textContent === "0%", {
        timeout: waitBound(8000),
      });
      const got = await rest(m2, `/api/project/team/tasks/${task.id}`);
      assert(got.json.task.actual_by === "own@x.io", got.text);

      // Link a commit by its short hash.
      await page.select('.zv-plan-link select[name="kind"]', "commit");
      await page.type('.zv-plan-link input[name="value"]', head.slice(0, 7));
      await page.click('[data-action="link"]');
      await page.waitForSelector(`[data-link="commit:${head.slice(0, 7)}"]`, { timeout: waitBound(8000) });
      await shot(page, "en-plan-detail");

      // The code view: the branch and the commit found by the key.
      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await open();
        await page.click('[data-action="view-code"]');
        await page.waitForSelector(`[data-code="${task.id}"] [data-branch="feature/T-1-login"]`, { timeout: waitBound(8000) });
        const commits = await page.$$eval(`[data-code="${task.id}"] [data-commit]`, (es) => es.map((e) => e.textContent));
        assert(commits.length === 1 && commits[0].includes("T-1 the login page"), commits.join(" | "));
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the page scrolls sideways`);
        await shot(page, `en-plan-code-${label}`);
      }

      // German.
      const de = await rest(m2, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
      await open();
      const newText = await page.$eval('[data-action="new"]', (e) => e.textContent);
      assert(newText === "Neue Aufgabe", newText);
      const status = await page.$eval('[data-key="T-1"] [data-field="status"]', (e) => e.textContent);
      assert(status.startsWith("offen"), status);
      await shot(page, "de-plan");
      const got2 = problems.slice(before);
      assert(got2.length === 0, got2.join("\n"));
    } finally {
      await bctx.close();
      await m2.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
