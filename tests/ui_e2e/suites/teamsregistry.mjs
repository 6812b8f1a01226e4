// Settings › Teams, an owner's tools for a team on a company hub: the
// organisation's project registry with adopt, and the download of the team
// audit archive with its progress. On the test-only program with the team
// from ZVTEST_TEAM_FIXTURE, the account service stand-in
// (tests/account/stub.py) answering member-connect with a signed hub record,
// and the hub stand-in (src/teamrt/testing/hub_stub.py over HTTPS from a test
// authority) answering the registry and the adoption. At a phone's width and
// a laptop's.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";
import { hubKey, makeCA, startAccountStub as startStub, startHub } from "../peers.mjs";

function hubAsked(dir) {
  let text = "";
  try {
    text = fs.readFileSync(path.join(dir, "api.jsonl"), "utf8");
  } catch {
    return [];
  }
  return text
    .trim()
    .split("\n")
    .filter((l) => l)
    .map((l) => JSON.parse(l));
}

export default async function teamsregistry(ctx) {
  const { m, browser, check, assert, shot, watch, settle } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("teams: an owner adopts a registry project and downloads the audit archive", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-teamsreg-"));
    const ca = makeCA(tmp);
    const hubDir = path.join(tmp, "hub");
    const stubDir = path.join(tmp, "stub");
    fs.mkdirSync(hubDir);
    fs.mkdirSync(stubDir);
    const hub = await startHub(hubDir, ca);
    fs.writeFileSync(path.join(hubDir, "identity.json"), JSON.stringify({ hub_id: "h1", web_url: hub.web, moved_to: "" }));
    const registry = { projects: [{ project_id: "shop", name: "Shop", adopted: false }] };
    fs.writeFileSync(
      path.join(hubDir, "routes.json"),
      JSON.stringify({
        "GET /api/teams/t2/registry": { status: 200, body: JSON.stringify(registry) },
        "PUT /api/teams/t2/projects/shop/adoption": { status: 200, body: JSON.stringify({ adopted: true }) },
      }),
    );
    const record = { typ: "hub_record", v: 1, hub_id: "h1", public_key: hubKey, team_id: "t2", user_id: "42", public_url: hub.web, status: "active" };
    fs.writeFileSync(
      path.join(stubDir, "routes.json"),
      JSON.stringify({
        "POST /hub/member-connect": { payload: { ok: true, record_b64: Buffer.from(JSON.stringify(record)).toString("base64"), rt_token: "hub-token" } },
      }),
    );
    const stub = await startStub(stubDir);
    const folder = path.join(tmp, "web");
    fs.mkdirSync(folder);
    const fixture = path.join(tmp, "team.json");
    fs.writeFileSync(
      fixture,
      JSON.stringify({
        team: { id: "t2", name: "Hub crew" },
        members: [
          { user_id: "42", email: "me@x.io", role: "owner", status: "active" },
          { user_id: "7", email: "ann@x.io", role: "member", status: "active", name: "=SUM(A1)" },
        ],
        folders: { [folder]: "t2-web" },
        me: "me@x.io",
        account: { user_id: "42", token: "tok", email: "me@x.io" },
      }),
    );
    const servers = JSON.stringify([{ team_id: "t2", mode: "hub", web_url: hub.web, nats_url: "tls://localhost:1", hub_id: "h1", name: "Acme hub", public_key: hubKey }]);
    const bctx = await browser.createBrowserContext();
    let mm;
    try {
      mm = await startMachine(program, {
        projects: [{ id: "web", name: "web", path: folder }],
        prefix: "zv-ui-teamsreg-",
        env: { ZVTEST_TEAM_FIXTURE: fixture, ZVTEST_SERVICE_URL: stub.url, SSL_CERT_FILE: ca.ca },
        files: { "team_servers.json": servers },
      });
      const p = await watch(await bctx.newPage(), "teamsregistry");
      const cdp = await p.createCDPSession();
      await cdp.send("Browser.setDownloadBehavior", { behavior: "allowAndName", downloadPath: path.join(tmp, "downloads"), eventsEnabled: false }).catch(() => {});
      await p.goto(await mm.signinLink(), { waitUntil: "load" });
      await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      const card = '[data-page="teams"] [data-team="t2"]';
      for (const [width, height, size] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
        await p.setViewport({ width, height });
        await p.goto(`${mm.base}/?load=${Date.now()}#/teams`, { waitUntil: "load" });
        await p.waitForSelector(`${card} [data-registry="shop"]`, { timeout: waitBound(20000) });
        await settle(p);
        assert((await p.$eval(`${card} [data-registry="shop"]`, (e) => e.innerText)).includes("Shop"));

        // Adopt with one member and a manager.
        const before = hubAsked(hubDir).length;
        await p.type(`${card} [data-registry="shop"] [data-field="members"]`, "7, 42");
        await p.type(`${card} [data-registry="shop"] [data-field="manager"]`, "7");
        await p.click(`${card} [data-registry="shop"] [data-action="adopt"]`);
        await p.waitForSelector(`${card} [data-field="registry-note"]`, { timeout: waitBound(15000) });
        assert((await p.$eval(`${card} [data-field="registry-note"]`, (e) => e.textContent)).includes("Adopted Shop"));
        const puts = hubAsked(hubDir)
          .slice(before)
          .filter((r) => r.method === "PUT");
        assert(puts.length === 1, JSON.stringify(puts));
        assert(puts[0].body === JSON.stringify({ manager_user_id: "7", members: ["7", "42"] }), puts[0].body);
        assert(puts[0].auth === "Bearer hub-token", puts[0].auth);

        // The audit archive, with the bytes received shown.
        await p.click(`${card} [data-action="audit-download"]`);
        await p.waitForSelector(`${card} [data-field="audit-state"][data-state="done"]`, { timeout: waitBound(30000) });
        const bytes = Number(await p.$eval(`${card} [data-field="audit-state"]`, (e) => e.dataset.bytes));
        assert(bytes > 100, `bytes received: ${bytes}`);
        const shown = await p.$eval(`${card} [data-field="audit-state"]`, (e) => e.textContent);
        assert(/team-audit-Hub-crew-\d{8}-\d{6}\.zip/.test(shown), shown);
        const wide = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${size}: the page scrolls sideways`);
        await shot(p, `en-teams-registry-${size}`);
      }
    } finally {
      await bctx.close();
      if (mm) await mm.stop();
      stub.child.kill();
      hub.child.kill();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
