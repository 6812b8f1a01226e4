// Beside the roots › Team. On the test-only program beside the program under
// test, with a team from ZVTEST_TEAM_FIXTURE whose folder is the project
// "shared" and which the fixture's lock table reaches, and a second project
// "plain" of no team, one of whose files an agent holds (code_lock): the page shows the
// shared project's team, role, reach and locking, and the plain project's
// "not shared" with its local file lease, in each of the six languages at a
// phone's width and a laptop's, without a missing key and without sideways
// scrolling.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const packOf = (lang) => JSON.parse(fs.readFileSync(path.join(here, "..", "..", "..", "ui", "src", "lang", `${lang}.json`), "utf8"));

export default async function team(ctx) {
  const { m, browser, check, assert, shot, watch, settle } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("team: a shared and an unshared project in six languages, phone and laptop", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-team-"));
    const shared = path.join(tmp, "shared");
    const plain = path.join(tmp, "plain");
    for (const d of [shared, plain]) fs.mkdirSync(path.join(d, "src"), { recursive: true });
    fs.writeFileSync(path.join(plain, "src", "a.go"), "package a\n");
    const fixture = path.join(tmp, "team.json");
    fs.writeFileSync(
      fixture,
      JSON.stringify({
        team: { id: "team1", name: "Backend" },
        members: [{ user_id: "42", email: "ann@x.io", role: "owner" }],
        me: "ann@x.io",
        folders: { [shared]: "tp1" },
        online: true,
        account: { user_id: "42", email: "ann@x.io" },
      }),
    );
    const mine = await startMachine(program, {
      prefix: "zv-ui-team-",
      env: { ZVTEST_TEAM_FIXTURE: fixture },
      projects: [
        { id: "shared", name: "shared", path: shared },
        { id: "plain", name: "plain", path: plain },
      ],
    });
    const bctx = await browser.createBrowserContext();
    try {
      // An agent holds a file of the plain project (code_lock through the npm
      // MCP client).
      const lock = spawnSync(
        process.execPath,
        [
          path.join(here, "..", "..", "mcp_e2e", "calltool.mjs"),
          path.join(here, "..", "..", "npm"),
          `http://127.0.0.1:${mine.port}/mcp`,
          "code_lock",
          JSON.stringify({ root: plain, agent: "otter", op: "acquire", path: "src/a.go" }),
        ],
        { encoding: "utf8", timeout: waitBound(60000) },
      );
      assert(lock.status === 0 && lock.stdout.startsWith("ok"), `${lock.status} ${lock.stdout} ${lock.stderr}`);
      const c = await rest(mine, "/api/project/shared/collab");
      assert(c.status === 200 && c.json.shared === true && c.json.connected === true && c.json.locking === true, c.text);

      const p = await watch(await bctx.newPage(), "team");
      await p.goto(await mine.signinLink(), { waitUntil: "load" });
      await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      const en = packOf("en");
      try {
        for (const lang of ["en", "it", "de", "es", "fr", "pt"]) {
          const set = await rest(mine, "/api/ui-lang", { method: "POST", body: { lang } });
          assert(set.status === 200, set.text);
          const pack = packOf(lang);
          for (const [width, height] of [
            [390, 844],
            [1280, 800],
          ]) {
            await p.setViewport({ width, height });
            for (const project of ["shared", "plain"]) {
              await p.goto(`${mine.base}/?load=${Date.now()}#/p/${project}/team`, { waitUntil: "load" });
              await p.waitForSelector('[data-page="team"] [data-field="shared"]', { timeout: waitBound(8000) });
              await settle(p);
              const text = await p.$eval('[data-page="team"]', (e) => e.innerText);
              assert(!/\bteam\.[a-z_]+/.test(text), `${lang} ${project}: a missing key: ${text.slice(0, 400)}`);
              const isShared = await p.$eval('[data-field="shared"]', (e) => e.dataset.shared);
              if (project === "shared") {
                assert(isShared === "yes" && text.includes(pack.team.shared), `${lang}: ${text.slice(0, 300)}`);
                assert((await p.$eval('[data-field="team"]', (e) => e.textContent)) === "team1", "team id");
                assert((await p.$eval('[data-field="role"]', (e) => e.textContent)) === "owner", "role");
                assert((await p.$eval('[data-field="connected"]', (e) => e.textContent)) === pack.team.yes, "connected");
                assert((await p.$eval('[data-field="locking"]', (e) => e.textContent)) === pack.team.yes, "locking");
                assert(text.includes(pack.team.no_leases), `${lang}: no leases: ${text.slice(0, 300)}`);
              } else {
                assert(isShared === "no" && text.includes(pack.team.not_shared), `${lang}: ${text.slice(0, 300)}`);
                assert((await p.$$('[data-field="team"]')).length === 0, "a team on an unshared project");
                assert((await p.$eval('[data-lease="src/a.go"] [data-field="agent"]', (e) => e.textContent)) === "otter", "lease");
              }
              if (lang !== "en") assert(!text.includes(en.team.f_locking), `${lang}: English text`);
              const wide = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
              assert(wide, `${lang} ${width} ${project}: the page scrolls sideways`);
              if (lang === "en" || lang === "de") await shot(p, `${lang}-team-${project}-${width}`);
            }
          }
        }
      } finally {
        await rest(mine, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      }
    } finally {
      await bctx.close();
      await mine.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
