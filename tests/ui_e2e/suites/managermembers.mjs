// The Manager page's member list on a team project: the test-only program
// beside the program under test, with a team installed from
// ZVTEST_TEAM_FIXTURE (this person is its owner, Ann a member). A note
// written by an agent makes the owner's activity, a task assigned to Ann her
// task count. The list shows both members with their agents, activity and
// tasks; the owner's zip export and Ann's JSON export download through the
// page (the bytes received, then the file saved through a blob link under
// the server's name), each recorded once as an audit event; at a phone's
// width and a laptop's. The program under test itself knows no team: the
// members route refuses.
import fs from "node:fs";
import path from "node:path";
import { rest, startMachine, teamFolder } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

export default async function managermembers(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");
  const { tmp, dir, fixture } = teamFolder("zv-ui-members-");

  await check("managermembers: the member list and the zip and JSON exports; no team", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const m2 = await startMachine(program, {
      prefix: "zv-ui-members-m-",
      projects: [{ id: "team", name: "team", path: dir }],
      env: { ZVTEST_TEAM_FIXTURE: fixture },
    });
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      const note = await rest(m2, "/api/project/team/note", {
        method: "POST",
        headers: { "X-Zorvane-Agent": "claude-code" },
        body: { title: "Login flow", content: "the session cookie is refreshed on every request" },
      });
      assert(note.status === 200 && note.json.id, note.text);
      const task = await rest(m2, "/api/project/team/tasks", { method: "POST", body: { title: "Login page", assignee_email: "ann@x.io" } });
      assert(task.status === 200, task.text);

      const page = await watch(await bctx.newPage(), "managermembers");
      // The saved blobs, kept for the checks.
      await page.evaluateOnNewDocument(() => {
        const make = URL.createObjectURL.bind(URL);
        window.__zvBlobs = [];
        URL.createObjectURL = (b) => {
          window.__zvBlobs.push(b);
          return make(b);
        };
      });
      await page.setViewport({ width: 1280, height: 800 });
      await page.goto(await m2.signinLink(), { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      const own = '[data-section="manager-members"] [data-member="own@x.io"]';
      const ann = '[data-section="manager-members"] [data-member="ann@x.io"]';
      const open = async () => {
        await page.goto(`${m2.base}/?load=${Date.now()}#/p/team/manager`, { waitUntil: "load" });
        await page.waitForSelector(`${ann} [data-action="export-json"]`, { timeout: waitBound(8000) });
        await settle(page);
      };
      await open();

      const ownAgents = await page.$$eval(`${own} [data-field="agents"] .zv-tag`, (es) => es.map((e) => e.textContent));
      assert(ownAgents.length === 1 && ownAgents[0] === "claude-code", ownAgents.join(" | "));
      const ownEvents = await page.$eval(`${own} [data-field="events"]`, (e) => e.textContent);
      assert(/^[1-9]\d* event\(s\) in 30 days$/.test(ownEvents), ownEvents);
      const ownHead = await page.$eval(`${own} h4`, (e) => e.textContent);
      assert(ownHead.startsWith("Olga <own@x.io>"), ownHead);
      const annTasks = await page.$eval(`${ann} [data-field="tasks"]`, (e) => e.textContent);
      assert(annTasks === "1 open of 1 task(s)", annTasks);
      const annLast = await page.$eval(`${ann} [data-field="last"]`, (e) => e.textContent);
      assert(annLast === "—", annLast);
      const annAgents = await page.$eval(`${ann} [data-field="agents"]`, (e) => e.textContent);
      assert(annAgents === "Agents: none seen", annAgents);
      await shot(page, "en-manager-members");

      // The owner's zip: the bytes received, saved under the server's name.
      await page.click(`${own} [data-action="export-zip"]`);
      await page.waitForSelector(`${own} [data-field="export-done"]`, { timeout: waitBound(15000) });
      const zip = await page.$eval(`${own} [data-field="export-done"]`, (e) => ({ bytes: Number(e.dataset.bytes), name: e.dataset.name, text: e.textContent }));
      assert(/^zorvane-member-team-own-\d{8}-\d{6}\.zip$/.test(zip.name), zip.name);
      assert(zip.bytes > 100 && zip.text.startsWith(`Saved ${zip.name} (`), JSON.stringify(zip));
      const saved = await page.evaluate(async () => {
        const b = window.__zvBlobs[window.__zvBlobs.length - 1];
        const head = new Uint8Array(await b.slice(0, 4).arrayBuffer());
        return { size: b.size, type: b.type, head: Array.from(head) };
      });
      assert(saved.size === zip.bytes && saved.type === "application/zip", JSON.stringify(saved));
      assert(saved.head.join(",") === "80,75,3,4", saved.head.join(","));

      // Ann's JSON: her task, no events.
      await page.click(`${ann} [data-action="export-json"]`);
      await page.waitForSelector(`${ann} [data-field="export-done"]`, { timeout: waitBound(15000) });
      const doc = await page.evaluate(async () => JSON.parse(await window.__zvBlobs[window.__zvBlobs.length - 1].text()));
      assert(doc.export === "member" && doc.email === "ann@x.io" && doc.member.role === "member", JSON.stringify(doc).slice(0, 300));
      assert(doc.counts.tasks === 1 && doc.counts.events === 0 && doc.tasks[0].title === "Login page", JSON.stringify(doc.counts));
      await shot(page, "en-manager-members-exported");

      const audits = await rest(m2, "/api/project/team/events?kind=audit&limit=10");
      assert(audits.status === 200, audits.text);
      const summaries = (audits.json.events || []).map((e) => e.summary).sort();
      assert(summaries.length === 2, summaries.join(" | "));
      assert(summaries[0].startsWith("member data exported (ann@x.io, json): 1 records"), summaries[0]);
      assert(summaries[1].startsWith("member data exported (own@x.io, zip): "), summaries[1]);

      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await open();
        const rows = await page.$$eval('[data-section="manager-members"] [data-member]', (es) => es.map((e) => e.dataset.member));
        assert(rows.join(",") === "own@x.io,ann@x.io", `${label}: ${rows.join(",")}`);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the page scrolls sideways`);
        await shot(page, `en-manager-members-${label}`);
      }

      // The program under test knows no team.
      const np = await rest(m, "/api/project/shop/manager/members");
      assert(np.status === 409 && np.json.error === "not_team_project", np.text);
      const nx = await rest(m, "/api/project/shop/manager/member-export?email=ann@x.io");
      assert(nx.status === 409, nx.text);
      const got = problems.slice(before);
      assert(got.length === 0, got.join("\n"));
    } finally {
      await bctx.close();
      await m2.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
