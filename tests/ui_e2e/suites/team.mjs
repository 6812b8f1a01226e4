// The Team page's Server panel. On the test-only program beside the program
// under test, each with one team from ZVTEST_TEAM_FIXTURE and no realtime
// tokens (so no link dials): a team on the default service (its mode, the
// link down, an empty outbox) and a team on a company hub named in
// team_servers.json, whose identity page is the hub stand-in
// (src/teamrt/testing/hub_stub.py over HTTPS from a test authority): verified,
// then moved, then failing with a bad signature. At a phone's width and a
// laptop's; every language renders the panel without a missing key.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { rest, startMachine } from "../machine.mjs";
import { hubKey, makeCA, startHub } from "../peers.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const source = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const PANEL = '[data-page="team"] [data-section="server"]';

function fixture(dir, name, team) {
  const folder = path.join(dir, `${team}-folder`);
  fs.mkdirSync(folder, { recursive: true });
  const f = path.join(dir, `${name}.json`);
  fs.writeFileSync(
    f,
    JSON.stringify({
      team: { id: team, name: `Team ${team}` },
      members: [{ user_id: "42", email: "me@x.io", role: "member" }],
      folders: { [folder]: `${team}-p1` },
      me: "me@x.io",
    }),
  );
  return f;
}

export default async function team(ctx) {
  const { m, browser, check, assert, shot, watch, settle } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("team: the Server panel of a default and a hub team, in every language", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-team-"));
    const hubDir = path.join(tmp, "hub");
    fs.mkdirSync(hubDir);
    const ca = makeCA(tmp);
    const hub = await startHub(hubDir, ca);
    const identity = (conf) => fs.writeFileSync(path.join(hubDir, "identity.json"), JSON.stringify(conf));
    identity({ hub_id: "h1", web_url: hub.web, moved_to: "" });
    const servers = JSON.stringify([
      {
        team_id: "t2",
        mode: "hub",
        web_url: hub.web,
        nats_url: "tls://localhost:1",
        hub_id: "h1",
        name: "Acme hub",
        public_key: hubKey,
        fingerprint: "d75a:9801",
      },
    ]);
    const machines = [];
    const bctx = await browser.createBrowserContext();
    try {
      const plain = await startMachine(program, { prefix: "zv-ui-team-a-", env: { ZVTEST_TEAM_FIXTURE: fixture(tmp, "a", "t1") } });
      machines.push(plain);
      const onHub = await startMachine(program, {
        prefix: "zv-ui-team-b-",
        env: { ZVTEST_TEAM_FIXTURE: fixture(tmp, "b", "t2"), SSL_CERT_FILE: ca.ca },
        files: { "team_servers.json": servers },
      });
      machines.push(onHub);
      const p = await watch(await bctx.newPage(), "team");
      const text = (sel) => p.$eval(sel, (e) => e.textContent.trim());
      const open = async (mm, project) => {
        await p.goto(`${mm.base}/?load=${Date.now()}#/p/${project}/team`, { waitUntil: "load" });
        await p.waitForSelector(PANEL, { timeout: waitBound(15000) });
        await settle(p);
      };
      const sizes = [[1280, 800, "laptop"], [390, 844, "phone"]];
      const wide = async (label) => {
        const ok = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(ok, `${label}: the page scrolls sideways`);
      };

      // The default service.
      await p.goto(await plain.signinLink(), { waitUntil: "load" });
      await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      for (const [width, height, size] of sizes) {
        await p.setViewport({ width, height });
        await open(plain, "t1-p1");
        assert((await p.$eval(PANEL, (e) => e.dataset.mode)) === "default");
        assert((await text('[data-field="mode"]')) === "The default team service", await text('[data-field="mode"]'));
        assert((await p.$eval('[data-field="link"]', (e) => e.dataset.state)) === "down");
        assert((await text('[data-field="outbox"]')) === "0 team events waiting", await text('[data-field="outbox"]'));
        assert((await p.$('[data-field="identity"]')) === null, "no identity check on the default service");
        await wide(`default ${size}`);
        await shot(p, `en-team-server-default-${size}`);
      }

      // A company hub: verified, moved, failing.
      await p.goto(await onHub.signinLink(), { waitUntil: "load" });
      await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      for (const [width, height, size] of sizes) {
        await p.setViewport({ width, height });
        identity({ hub_id: "h1", web_url: hub.web, moved_to: "" });
        await open(onHub, "t2-p1");
        assert((await p.$eval(PANEL, (e) => e.dataset.mode)) === "hub");
        assert((await text('[data-field="mode"]')) === "The company hub");
        assert((await text('[data-field="address"]')) === hub.web, await text('[data-field="address"]'));
        assert((await text('[data-field="hub"]')).startsWith("Acme hub"), await text('[data-field="hub"]'));
        assert((await p.$eval('[data-field="identity"]', (e) => e.dataset.state)) === "verified", await text('[data-field="identity"]'));
        assert((await p.$eval('[data-field="token"]', (e) => e.dataset.state)) === "none");
        await wide(`hub ${size}`);
        await shot(p, `en-team-server-hub-${size}`);
        identity({ hub_id: "h1", web_url: hub.web, moved_to: "https://new-hub.example.com" });
        await open(onHub, "t2-p1");
        assert((await p.$eval('[data-field="identity"]', (e) => e.dataset.state)) === "moved");
        assert((await text('[data-field="moved-to"]')) === "https://new-hub.example.com");
        identity({ hub_id: "h1", web_url: hub.web, moved_to: "https://new-hub.example.com", badsig: true });
        await open(onHub, "t2-p1");
        assert((await p.$eval('[data-field="identity"]', (e) => e.dataset.state)) === "failed");
        assert((await text('[data-field="identity-error"]')) === "(identity does not verify)", await text('[data-field="identity-error"]'));
        await wide(`hub failing ${size}`);
      }

      // Every language, without a missing key.
      const en = JSON.parse(fs.readFileSync(path.join(source, "ui", "src", "lang", "en.json"), "utf8"));
      try {
        for (const lang of ["en", "it", "de", "es", "fr", "pt"]) {
          const set = await rest(onHub, "/api/ui-lang", { method: "POST", body: { lang } });
          assert(set.status === 200, set.text);
          const pack = JSON.parse(fs.readFileSync(path.join(source, "ui", "src", "lang", `${lang}.json`), "utf8"));
          await p.setViewport({ width: 390, height: 844 });
          await open(onHub, "t2-p1");
          await p.waitForFunction((l) => document.documentElement.lang === l, { timeout: waitBound(8000) }, lang);
          const shown = await p.$eval('[data-page="team"]', (e) => e.innerText);
          assert(!/\bteamserver\.[a-z_]+/.test(shown), `${lang}: a missing key: ${shown.slice(0, 300)}`);
          assert(shown.includes(pack.teamserver.mode_hub), `${lang}: ${shown.slice(0, 300)}`);
          if (lang !== "en") assert(!shown.includes(en.teamserver.mode_hub), `${lang}: English text`);
          await wide(`${lang} phone`);
        }
      } finally {
        await rest(onHub, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      }
    } finally {
      await bctx.close();
      for (const mm of machines) await mm.stop();
      hub.child.kill();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
