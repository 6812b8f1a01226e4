// The Manager page of a team project on a company hub. On the test-only
// program beside the program under test, with a team from
// ZVTEST_TEAM_FIXTURE (this person is its owner, the team events go to the
// team service stand-in), the team's server record in team_servers.json, the
// hub token from the stand-in's member-connect and the hub stand-in over
// HTTPS from a test authority: the summary; the hub's providers; the
// pickers of a tracker's projects, a host's repositories and a Slack
// channel; the planning source saved on the hub as the connector mapping,
// published to the team and shown in the summary; a sync. At a phone's
// width and a laptop's. A plain member of the team sees the admins' refusal
// instead of the page, in English and in German.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { rest, startMachine } from "../machine.mjs";
import { hubAsked, hubKey, makeCA, serviceAsked, startAccountStub, startHub } from "../peers.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const PAGE = '[data-page="manager"]';

export default async function manager(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("manager: summary, hub connections, pickers, planning source, sync; a member's refusal", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-manager-"));
    const folder = path.join(tmp, "shop");
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, "main.py"), "print(1)\n");
    const hubDir = path.join(tmp, "hub");
    const stubDir = path.join(tmp, "service");
    fs.mkdirSync(hubDir);
    fs.mkdirSync(stubDir);
    const ca = makeCA(tmp);
    const hub = await startHub(hubDir, ca);
    fs.writeFileSync(path.join(hubDir, "identity.json"), JSON.stringify({ hub_id: "h1", web_url: hub.web, moved_to: "" }));
    const json = (v) => ({ status: 200, body: JSON.stringify(v) });
    fs.writeFileSync(
      path.join(hubDir, "routes.json"),
      JSON.stringify({
        "GET /api/teams/t1/providers": json({
          providers: [
            { id: "jira-1", type: "Jira", label: "Acme Jira", uses: ["planning"] },
            { id: "gh", type: "github", label: "", uses: ["repos"] },
            { id: "slack-1", type: "slack", label: "Slack" },
          ],
        }),
        "GET /api/teams/t1/projects/tp1/connectors": json({ planning_source: "zorvane", tracker: { provider_type: "" }, status: { state: "idle" } }),
        "PUT /api/teams/t1/projects/tp1/connectors": { keep: true },
        "GET /api/teams/t1/providers/jira-1/projects": json({ projects: [{ id: "P1", name: "Web shop" }, { id: "P2", name: "Inner", private: true }] }),
        "GET /api/teams/t1/providers/gh/repositories": json({ repositories: [{ id: "r1", name: "acme/shop" }] }),
        "GET /api/teams/t1/providers/slack-1/channels": json({ channels: [{ id: "C1", name: "#dev" }] }),
        "POST /api/teams/t1/projects/tp1/connectors/sync": json({ started: true }),
      }),
    );
    const record = { typ: "hub_record", v: 1, hub_id: "h1", public_key: hubKey, team_id: "t1", user_id: "1", public_url: hub.web, status: "active" };
    fs.writeFileSync(
      path.join(stubDir, "routes.json"),
      JSON.stringify({ "POST /hub/member-connect": { payload: { ok: true, record_b64: Buffer.from(JSON.stringify(record)).toString("base64"), rt_token: "hub-tok" } } }),
    );
    const stub = await startAccountStub(stubDir);
    const servers = JSON.stringify([
      { team_id: "t1", mode: "hub", web_url: hub.web, nats_url: "tls://localhost:1", hub_id: "h1", name: "Acme hub", public_key: hubKey, fingerprint: "d75a:9801" },
    ]);
    const fixture = (me, user) => {
      const f = path.join(tmp, `team-${user}.json`);
      fs.writeFileSync(
        f,
        JSON.stringify({
          team: { id: "t1", name: "Acme team" },
          members: [
            { user_id: "1", email: "own@x.io", role: "owner", name: "Olga" },
            { user_id: "2", email: "ann@x.io", role: "member", name: "Ann" },
          ],
          folders: { [folder]: "tp1" },
          me,
          account: { user_id: user, token: "tok", email: me },
          publish: "service",
        }),
      );
      return f;
    };
    const projects = [{ id: "shop", name: "shop", path: folder }];
    const machines = [];
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      const own = await startMachine(program, {
        projects,
        prefix: "zv-ui-manager-own-",
        env: { ZVTEST_TEAM_FIXTURE: fixture("own@x.io", "1"), ZVTEST_SERVICE_URL: stub.url, SSL_CERT_FILE: ca.ca },
        files: { "team_servers.json": servers },
      });
      machines.push(own);
      const page = await watch(await bctx.newPage(), "manager");
      const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());
      const open = async (mm) => {
        await page.goto(`${mm.base}/?load=${Date.now()}#/p/shop/manager`, { waitUntil: "load" });
        await page.waitForSelector(`${PAGE} [data-section="summary"], ${PAGE} [data-field="refused"]`, { timeout: waitBound(15000) });
        await settle(page);
      };
      await page.setViewport({ width: 1280, height: 800 });
      await page.goto(await own.signinLink(), { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      await open(own);

      // The summary.
      assert((await text('[data-field="team"]')) === "Acme team", await text('[data-field="team"]'));
      assert((await text('[data-field="role"]')) === "owner · own@x.io", await text('[data-field="role"]'));
      assert((await text('[data-field="planning-source"]')) === "the project's own task list", await text('[data-field="planning-source"]'));
      assert((await text('[data-field="on-hub"]')) === "The company hub", await text('[data-field="on-hub"]'));

      // The hub and its providers; a provider without a label shows its id.
      await page.waitForSelector('[data-section="providers"] [data-provider="gh"]', { timeout: waitBound(15000) });
      const provs = await page.$$eval('[data-section="providers"] li', (es) => es.map((e) => e.textContent.trim()));
      assert(provs.length === 3 && provs[0].startsWith("Acme Jira") && provs[1].startsWith("gh github"), provs.join(" | "));
      assert((await text('[data-field="hub"]')) === `Acme hub · ${hub.web}`, await text('[data-field="hub"]'));
      assert((await text('[data-field="status"]')).includes('"idle"'), await text('[data-field="status"]'));

      // The pickers.
      const pick = async (kind, provider, key, names) => {
        await page.select(`[data-picker="${kind}"] select[name="${kind}-provider"]`, provider);
        await page.click(`[data-action="load-${kind}"]`);
        const sel = `[data-picker="${kind}"] select[name="${kind}-item"]`;
        await page.waitForSelector(sel, { timeout: waitBound(10000) });
        const shown = await page.$$eval(`${sel} option`, (es) => es.map((e) => e.textContent));
        assert(JSON.stringify(shown) === JSON.stringify(["(none)", ...names]), `${kind}: ${shown.join(" | ")}`);
        await page.select(sel, key);
      };
      await pick("projects", "jira-1", "P1", ["Web shop", "Inner (private)"]);
      await pick("repos", "gh", "r1", ["acme/shop"]);
      await pick("channels", "slack-1", "C1", ["#dev"]);

      // The planning source: saved on the hub, published, shown.
      await page.select('select[name="planning"]', "jira");
      await page.click('[data-action="save-mapping"]');
      await page.waitForSelector('[data-field="mapping-saved"]', { timeout: waitBound(15000) });
      const saved = await text('[data-field="mapping-saved"]');
      assert(saved === "Saved: planning source jira. Shared with the team.", saved);
      await page.waitForFunction(() => document.querySelector('[data-field="planning-source"]')?.textContent === "jira", { timeout: waitBound(10000) });
      const asked = hubAsked(hubDir);
      const put = asked.filter((a) => a.method === "PUT");
      assert(put.length === 1, JSON.stringify(asked));
      assert(put[0].auth === "Bearer hub-tok" && put[0].content_type === "application/json", JSON.stringify(put[0]));
      const sent = JSON.parse(put[0].body);
      const want = {
        planning_source: "tracker",
        tracker: { provider_id: "jira-1", provider_type: "jira", project: "P1" },
        repository: { provider_id: "gh", id: "r1" },
        channel: { provider_id: "slack-1", id: "C1" },
      };
      assert(JSON.stringify(sent) === JSON.stringify(want), put[0].body);
      assert(asked.some((a) => a.path === "/api/teams/t1/providers/gh/repositories"), "the repos picker asks for repositories");
      const events = serviceAsked(stubDir, "/team/events").map((r) => JSON.parse(r.body));
      const settings = events.filter((e) => e.kind === "manager_settings");
      assert(settings.length === 1, JSON.stringify(events));
      assert(settings[0].project_id === "tp1" && settings[0].payload.planning === "jira" && settings[0].payload.updated_by === "own@x.io", JSON.stringify(settings[0]));
      const summary = await rest(own, "/api/project/shop/manager");
      assert(summary.status === 200 && summary.json.planning_source === "jira" && summary.json.task_source === "jira", summary.text);

      // A sync: an empty body goes to the hub as {}. The save reloads the
      // connections view, which draws its buttons anew: the click waits for
      // the page to be quiet, or its answer would land on the buttons replaced.
      await settle(page);
      await page.click('[data-action="sync"]');
      await page.waitForSelector('[data-field="action-done"]', { timeout: waitBound(10000) });
      assert((await text('[data-field="action-done"]')) === "The hub is syncing.");
      const sync = hubAsked(hubDir).filter((a) => a.path === "/api/teams/t1/projects/tp1/connectors/sync");
      assert(sync.length === 1 && sync[0].body === "{}", JSON.stringify(sync));

      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await open(own);
        await page.waitForSelector('[data-section="mapping"]', { timeout: waitBound(15000) });
        assert((await text('[data-field="planning-source"]')) === "jira");
        const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${label}: the page scrolls sideways`);
        await shot(page, `en-manager-hub-${label}`);
        await page.$eval('[data-section="connections"]', (e) => e.scrollIntoView());
        await shot(page, `en-manager-connections-${label}`);
      }
      await own.stop();
      machines.length = 0;

      // A plain member of the team: the refusal instead of the page.
      const ann = await startMachine(program, {
        projects,
        prefix: "zv-ui-manager-ann-",
        env: { ZVTEST_TEAM_FIXTURE: fixture("ann@x.io", "2"), ZVTEST_SERVICE_URL: stub.url, SSL_CERT_FILE: ca.ca },
        files: { "team_servers.json": servers },
      });
      machines.push(ann);
      await page.goto(await ann.signinLink(), { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await open(ann);
        assert((await text('[data-field="refused"]')) === "The Manager is for the team owner and admins.", await text('[data-field="refused"]'));
        assert((await page.$('[data-section="summary"]')) === null && (await page.$('[data-section="connections"]')) === null, "the page is shown to a member");
        await shot(page, `en-manager-member-${label}`);
      }
      const de = await rest(ann, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      await open(ann);
      await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
      await page.waitForFunction(() => document.querySelector('[data-field="refused"]')?.textContent.trim() === "Der Manager ist für den Team-Eigentümer und die Admins.", { timeout: waitBound(8000) });
      const refused = await rest(ann, "/api/project/shop/manager/connections");
      assert(refused.status === 403 && refused.json.code === "manager_admin_only", refused.text);
      await rest(ann, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      const got = problems.slice(before);
      assert(got.length === 0, got.join("\n"));
    } finally {
      await bctx.close();
      for (const mm of machines) await mm.stop();
      hub.child.kill();
      stub.child.kill();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
