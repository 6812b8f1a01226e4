// The Projects page's "Assigned by your teams". Every language renders the
// section without a missing key at a phone's width and a laptop's. On the
// test-only program with a team from ZVTEST_TEAM_FIXTURE whose adopted
// project lives in a local bare git repository (a file:// address), and the
// team service stand-in (tests/account/stub.py) taking the folder
// registration: the list shows the project to clone at both widths, Join
// asks for the destination with the folder browser, the row shows its
// progress and then the steps, the clone is on disk, and Refresh shows the
// project joined.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync, spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { rest, sleep, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const seed = "25bb62df1a071924cf43ea7f81ea5352cb581723f00b413f7823e1a30e2fa5cc";
const packDir = path.join(here, "..", "..", "..", "ui", "src", "lang");

async function startStub(dir) {
  const child = spawn("python3", [path.join(here, "..", "..", "account", "stub.py"), dir, seed], { stdio: "ignore" });
  for (const end = Date.now() + waitBound(40000); Date.now() < end; ) {
    try {
      const info = JSON.parse(fs.readFileSync(path.join(dir, "stub.json"), "utf8"));
      if (info.port) return { child, url: `http://127.0.0.1:${info.port}` };
    } catch {
      // not up yet
    }
    await sleep(50);
  }
  child.kill();
  throw new Error("the team service stand-in did not start");
}

function git(cwd, args) {
  const env = { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@x.io", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@x.io", GIT_CONFIG_NOSYSTEM: "1" };
  return execFileSync("git", args, { cwd, env, encoding: "utf8" });
}

export default async function assigned(ctx) {
  const { m, browser, check, assert, shot, watch, settle, visit, page } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("assigned: every language renders the section without a missing key", async () => {
    try {
      for (const lang of ["en", "it", "de", "es", "fr", "pt"]) {
        const set = await rest(m, "/api/ui-lang", { method: "POST", body: { lang } });
        assert(set.status === 200, set.text);
        const pack = JSON.parse(fs.readFileSync(path.join(packDir, `${lang}.json`), "utf8"));
        for (const [width, height] of [[390, 844], [1280, 800]]) {
          await page.setViewport({ width, height });
          await page.goto(`${m.base}/?load=${Date.now()}#/projects`, { waitUntil: "load" });
          await visit(page, "#/projects", "projects");
          await page.waitForSelector('[data-section="assigned"] [data-field="assigned-empty"]', { timeout: waitBound(8000) });
          const text = await page.$eval('[data-section="assigned"]', (e) => e.closest("section").innerText);
          assert(!/\bprojects\.assigned_[a-z_]+/.test(text), `${lang}: a missing key: ${text.slice(0, 400)}`);
          assert(text.includes(pack.projects.assigned_title) && text.includes(pack.projects.assigned_empty), `${lang}: ${text.slice(0, 200)}`);
          const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
          assert(wide, `${lang} ${width}: the page scrolls sideways`);
        }
      }
    } finally {
      await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      await page.setViewport({ width: 1280, height: 860 });
    }
  });

  await check("assigned: the list and a join by a file:// clone", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-assigned-"));
    const stubDir = path.join(tmp, "stub");
    fs.mkdirSync(stubDir);
    const work = path.join(tmp, "work");
    fs.mkdirSync(work);
    fs.writeFileSync(path.join(work, "README.md"), "hello\n");
    git(work, ["init", "-q", "-b", "main"]);
    git(work, ["add", "README.md"]);
    git(work, ["commit", "-q", "-m", "first"]);
    const bare = path.join(tmp, "code.git");
    git(tmp, ["clone", "-q", "--bare", work, bare]);
    const dest = path.join(tmp, "dest");
    fs.mkdirSync(dest);
    const fixture = path.join(tmp, "team.json");
    fs.writeFileSync(
      fixture,
      JSON.stringify({
        team: { id: "t1", name: "Crew" },
        members: [{ user_id: "2", email: "ann@x.io", role: "member", status: "active" }],
        assigned: [
          {
            project_id: "ap1",
            name: "Shop",
            registry: { members: ["2"], repository: { provider: "github", url: `file://${bare}`, default_branch: "main" } },
          },
        ],
        me: "ann@x.io",
        account: { user_id: "2", token: "tok", email: "ann@x.io" },
      }),
    );
    const stub = await startStub(stubDir);
    const env = { ZVTEST_TEAM_FIXTURE: fixture, ZVTEST_SERVICE_URL: stub.url };
    const bctx = await browser.createBrowserContext();
    let mm;
    try {
      mm = await startMachine(program, { prefix: "zv-ui-assigned-", env });
      const p = await watch(await bctx.newPage(), "assigned");
      await p.goto(await mm.signinLink(), { waitUntil: "load" });
      await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      const row = '[data-section="assigned"] [data-project="ap1"]';
      for (const [width, height] of [[390, 844], [1280, 800]]) {
        await p.setViewport({ width, height });
        await p.goto(`${mm.base}/?load=${Date.now()}#/projects`, { waitUntil: "load" });
        await p.waitForSelector(row, { timeout: waitBound(8000) });
        await settle(p);
        const text = await p.$eval(row, (e) => e.innerText);
        assert(text.includes("Crew") && text.includes("Shop") && text.includes("to clone"), text);
        assert((await p.$eval(row, (e) => e.dataset.state)) === "to_clone", "state");
        const wide = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${width}: the page scrolls sideways`);
        if (width === 390) await shot(p, "en-assigned-phone");
      }

      // Join: the destination through the folder browser.
      await p.click(`${row} [data-action="join"]`);
      await p.waitForSelector(`${row} .zv-folders input[name="folder"]`, { timeout: waitBound(8000) });
      await p.$eval(`${row} .zv-folders input[name="folder"]`, (e) => (e.value = ""));
      await p.type(`${row} .zv-folders input[name="folder"]`, dest);
      await p.click(`${row} .zv-folders-go button[type="submit"]`);
      await p.waitForFunction((d, sel) => document.querySelector(`${sel} .zv-folders`)?.dataset.path === d, { timeout: waitBound(8000) }, dest, row);
      await p.waitForSelector(`${row} [data-action="choose"]:not([disabled])`, { timeout: waitBound(8000) });
      const joined = p.waitForResponse((r) => r.url().endsWith("/api/teams/clone-join"));
      await p.click(`${row} [data-action="choose"]`);
      const answer = await joined;
      assert(answer.status() === 200, await answer.text());
      await p.waitForSelector(`${row} [data-field="steps"]`, { timeout: waitBound(20000) });
      const steps = await p.$eval(`${row} [data-field="steps"]`, (e) => e.textContent);
      assert(steps.includes(dest) && steps.includes("cloned") && steps.includes("folder linked"), steps);
      assert(fs.readFileSync(path.join(dest, "README.md"), "utf8") === "hello\n", "the clone is on disk");
      await shot(p, "en-assigned-joined");

      // Refresh shows it joined, with its folder.
      await p.click('[data-action="refresh-assigned"]');
      await p.waitForFunction((sel) => document.querySelector(sel)?.dataset.state === "joined", { timeout: waitBound(8000) }, row);
      const where = await p.$eval(`${row} [data-field="where"]`, (e) => e.textContent);
      assert(where === dest, where);
    } finally {
      await bctx.close();
      if (mm) await mm.stop();
      stub.child.kill();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
