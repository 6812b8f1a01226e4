// The Manager page's day and governance on a team project: the test-only
// program beside the program under test, with a team installed from
// ZVTEST_TEAM_FIXTURE (this person is its owner, the team on a company hub
// whose stand-in answers the CI route) and a project whose settings hold
// every agent write for review. An overdue task is at risk with its planned
// and real bars; the CI runs and deployments come from the hub; the team
// review queue lists a held write and a plan, the write is approved (and
// applied), the plan rejected. At a phone's width and a laptop's, and in
// every language without a missing key.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { rest, startMachine } from "../machine.mjs";
import { hubKey, makeCA, startHub } from "../peers.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const source = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

export default async function manageroverview(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("manager: the day's overview, CI from the hub, protection and the team review queue", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-mgrov-"));
    const dir = path.join(tmp, "team");
    fs.mkdirSync(path.join(dir, ".zorvane"), { recursive: true });
    fs.writeFileSync(path.join(dir, "main.py"), "print(1)\n");
    fs.writeFileSync(path.join(dir, ".zorvane", "settings.json"), JSON.stringify({ review_required: "write" }));
    const hubDir = path.join(tmp, "hub");
    fs.mkdirSync(hubDir);
    const ca = makeCA(tmp);
    const hub = await startHub(hubDir, ca);
    fs.writeFileSync(
      path.join(hubDir, "routes.json"),
      JSON.stringify({
        "GET /api/teams/team1/projects/tp1/ci": {
          status: 200,
          body: JSON.stringify({
            branches: [
              { name: "build", status: "success", branch: "main", url: "https://ci.example.com/1", at: "2025-03-01T09:00:00Z" },
              { name: "tests", status: "failure", branch: "login" },
            ],
            deployments: [{ environment: "staging", status: "success", sha: "f00dcafe", at: "2025-03-01T09:10:00Z" }],
          }),
        },
      }),
    );
    const fixture = path.join(tmp, "team.json");
    fs.writeFileSync(
      fixture,
      JSON.stringify({
        team: { id: "team1", name: "Team" },
        members: [
          { user_id: "u-own", email: "own@x.io", role: "owner", name: "Olga" },
          { user_id: "u-ann", email: "ann@x.io", role: "member" },
        ],
        folders: { [dir]: "tp1" },
        me: "own@x.io",
        online: true,
        hub_token: "hub-tok",
      }),
    );
    const servers = JSON.stringify([
      { team_id: "team1", mode: "hub", web_url: hub.web, nats_url: "tls://localhost:1", hub_id: "h1", name: "Acme hub", public_key: hubKey, fingerprint: "d75a:9801" },
    ]);
    let m2;
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      m2 = await startMachine(program, {
        prefix: "zv-ui-mgrov-m-",
        projects: [{ id: "team", name: "team", path: dir }],
        env: { ZVTEST_TEAM_FIXTURE: fixture, SSL_CERT_FILE: ca.ca },
        files: { "team_servers.json": servers },
      });
      // An overdue task of the owner's, and two items held for review.
      const made = await rest(m2, "/api/project/team/tasks", {
        method: "POST",
        body: { title: "Login page", assignee_email: "own@x.io", planned_pct: 40, due_date: "2020-01-02" },
      });
      assert(made.status === 200, made.text);
      const task = made.json.task;
      const held = await rest(m2, "/api/project/team/file-edit", { method: "POST", body: { file: "note.txt", content: "held line\n", agent: "otter" } });
      assert(held.status === 200 && held.json.ok === false && held.json.message.includes("held for review"), held.text);
      const plan = await rest(m2, "/api/project/team/review-plan", {
        method: "POST",
        body: { plan: "rename the cart totals", agent: "heron" },
        headers: { "X-Zorvane-Agent": "heron" },
      });
      assert(plan.status === 200 && plan.json.ok === true, plan.text);
      const planID = /\((rv_[0-9a-f]{12})\)/.exec(plan.json.message)[1];
      const ov = await rest(m2, "/api/project/team/manager/overview");
      assert(ov.status === 200, ov.text);

      const page = await watch(await bctx.newPage(), "manageroverview");
      await page.setViewport({ width: 1280, height: 800 });
      await page.goto(await m2.signinLink(), { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());
      const open = async () => {
        await page.goto(`${m2.base}/?load=${Date.now()}#/p/team/manager`, { waitUntil: "load" });
        await page.waitForSelector('[data-section="overview"]', { timeout: waitBound(10000) });
        await page.waitForSelector('[data-section="ci"]', { timeout: waitBound(10000) });
        await page.waitForSelector('[data-section="queue"]', { timeout: waitBound(10000) });
        await settle(page);
      };
      await open();

      // The overview: the held write and the plan were agents' work today.
      assert(ov.json.members_total === 2 && ov.json.members_active === 1, ov.text);
      assert(JSON.stringify(ov.json.agents_active) === JSON.stringify(["heron", "otter"]), ov.text);
      assert((await text('[data-field="members"]')) === "1 of 2 member(s) worked with agents today.", await text('[data-field="members"]'));
      assert((await text('[data-field="agents"]')) === "Active agents: heron, otter", await text('[data-field="agents"]'));
      assert((await text('[data-field="tasks"]')) === "Tasks: 1 open, 0 done", await text('[data-field="tasks"]'));
      const risk = `[data-section="at-risk"] [data-member="own@x.io"] [data-task="${task.key}"]`;
      assert((await page.$eval(risk, (e) => e.dataset.reason)) === "overdue");
      const planned = await page.$eval(`${risk} [data-bar="planned"] [role="progressbar"]`, (e) => e.getAttribute("aria-valuenow"));
      const real = await page.$eval(`${risk} [data-bar="real"] [role="progressbar"]`, (e) => e.getAttribute("aria-valuenow"));
      assert(planned === "40" && real === "40", `${planned} ${real}`);
      assert((await text('[data-field="no-blockers"]')) === "No blockers reported.");

      // CI through the hub: one branch failing.
      assert((await page.$eval('[data-section="ci"]', (e) => e.dataset.state)) === "failing");
      assert((await text('[data-field="ci-status"]')) === "A build is failing.");
      const runs = await page.$$eval('[data-list="runs"] li', (es) => es.map((e) => e.dataset.status));
      assert(runs.join(",") === "success,failure", runs.join(","));
      const link = await page.$eval('[data-list="runs"] li a', (e) => e.getAttribute("href"));
      assert(link === "https://ci.example.com/1", link);
      const deploy = await text('[data-list="deploys"] li[data-env="staging"]');
      assert(deploy.includes("f00dcafe"), deploy);
      const asked = fs.readFileSync(path.join(hubDir, "api.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
      assert(asked.some((a) => a.path === "/api/teams/team1/projects/tp1/ci" && a.auth === "Bearer hub-tok"), JSON.stringify(asked));

      // Protection: its own section, the list or the server's refusal.
      assert((await page.$('[data-section="protection"]')) !== null || (await page.$('[data-section="governance"] .zv-error')) !== null, "no protection section");

      // The team review queue: approve the write, reject the plan.
      const kinds = await page.$$eval('[data-section="queue"] [data-review]', (es) => es.map((e) => e.dataset.kind).sort());
      assert(kinds.join(",") === "plan,write", kinds.join(","));
      const writeID = await page.$eval('[data-section="queue"] [data-review][data-kind="write"]', (e) => e.dataset.review);
      assert((await page.$eval(`[data-review="${writeID}"]`, (e) => e.dataset.kind)) === "write");
      assert((await page.$eval(`[data-review="${planID}"]`, (e) => e.dataset.kind)) === "plan");
      assert((await text(`[data-review="${planID}"] [data-field="summary"]`)).includes("heron"), await text(`[data-review="${planID}"] [data-field="summary"]`));
      await shot(page, "en-manager-overview-review");
      await page.click(`[data-review="${writeID}"] [data-action="approve"]`);
      await page.waitForFunction((id) => !document.querySelector(`[data-review="${id}"]`), { timeout: waitBound(8000) }, writeID);
      assert((await text('[data-field="decided"]')) === "Approved.");
      assert(fs.readFileSync(path.join(dir, "note.txt"), "utf8") === "held line\n", "the held write is applied");
      await page.click(`[data-review="${planID}"] [data-action="reject"]`);
      await page.waitForSelector('[data-field="queue-empty"]', { timeout: waitBound(8000) });
      assert((await text('[data-field="decided"]')) === "Rejected.");

      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await open();
        await page.waitForSelector(`[data-task="${task.key}"] [data-bar="real"]`, { timeout: waitBound(8000) });
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the page scrolls sideways`);
        await shot(page, `en-manager-overview-${label}`);
      }
      // Every language, without a missing key.
      const pack = (lang) => JSON.parse(fs.readFileSync(path.join(source, "ui", "src", "lang", `${lang}.json`), "utf8"));
      const en = pack("en");
      try {
        for (const lang of ["en", "it", "de", "es", "fr", "pt"]) {
          const set = await rest(m2, "/api/ui-lang", { method: "POST", body: { lang } });
          assert(set.status === 200, set.text);
          await open();
          await page.waitForFunction((l) => document.documentElement.lang === l, { timeout: waitBound(8000) }, lang);
          const shown = await page.$eval(".zv-manager", (e) => e.innerText);
          assert(!/\bmanager\.(overview|review)_[a-z_]+/.test(shown), `${lang}: a missing key: ${shown.slice(0, 300)}`);
          const p = pack(lang).manager;
          for (const key of ["overview_title", "review_queue", "review_ci"]) assert(shown.includes(p[key]), `${lang}: ${key}`);
          if (lang !== "en") assert(!shown.includes(en.manager.review_queue), `${lang}: English text`);
        }
      } finally {
        await rest(m2, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      }
      const got = problems.slice(before);
      assert(got.length === 0, got.join("\n"));
    } finally {
      await bctx.close();
      if (m2) await m2.stop();
      hub.child.kill();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
