// Settings › Teams and the Team page's panels. Every language renders the
// Teams page without a missing key at a phone's width and a laptop's. On
// the test-only program with a team from ZVTEST_TEAM_FIXTURE and the team
// service stand-in (tests/account/stub.py): the list shows the team with its
// role and key state, the shared project's folder, a share-mode change
// reaches the stand-in, and an invitation waits for its confirmation. Then a
// chat round between two persons of one computer: the owner writes to the
// member in their direct channel; the daemon starts again as the member,
// whose channel list counts it unread until it is shown, and who answers;
// the owner sees the answer.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { rest, sleep, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const seed = "25bb62df1a071924cf43ea7f81ea5352cb581723f00b413f7823e1a30e2fa5cc";
const packDir = path.join(here, "..", "..", "..", "ui", "src", "lang");

export async function startStub(dir) {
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

function stubLog(dir, pathName) {
  let text = "";
  try {
    text = fs.readFileSync(path.join(dir, "log.jsonl"), "utf8");
  } catch {
    return [];
  }
  return text
    .trim()
    .split("\n")
    .filter((l) => l)
    .map((l) => JSON.parse(l))
    .filter((r) => r.path === pathName);
}

export default async function teams(ctx) {
  const { m, browser, check, assert, shot, watch, settle, visit, page } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("teams: every language renders the page without a missing key", async () => {
    const en = JSON.parse(fs.readFileSync(path.join(packDir, "en.json"), "utf8"));
    try {
      for (const lang of ["en", "it", "de", "es", "fr", "pt"]) {
        const set = await rest(m, "/api/ui-lang", { method: "POST", body: { lang } });
        assert(set.status === 200, set.text);
        const pack = JSON.parse(fs.readFileSync(path.join(packDir, `${lang}.json`), "utf8"));
        for (const [width, height] of [[390, 844], [1280, 800]]) {
          await page.setViewport({ width, height });
          await page.goto(`${m.base}/?load=${Date.now()}#/teams`, { waitUntil: "load" });
          await visit(page, "#/teams", "teams");
          await page.waitForSelector('[data-page="teams"] [data-field="summary"]', { timeout: waitBound(8000) });
          const text = await page.$eval('[data-page="teams"]', (e) => e.innerText);
          assert(!/\bteams\.[a-z_]+/.test(text), `${lang}: a missing key: ${text.slice(0, 400)}`);
          assert(text.includes(pack.teams.title) && text.includes(pack.teams.none), `${lang}: ${text.slice(0, 200)}`);
          if (lang !== "en") assert(!text.includes(en.teams.about), `${lang}: English text`);
          const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
          assert(wide, `${lang} ${width}: the page scrolls sideways`);
        }
        if (lang === "fr") await shot(page, "fr-teams-phone");
      }
    } finally {
      await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      await page.setViewport({ width: 1280, height: 860 });
    }
  });

  await check("teams: the list, a share-mode change and a chat round between two persons", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-teams-"));
    const stubDir = path.join(tmp, "stub");
    fs.mkdirSync(stubDir);
    const folder = path.join(tmp, "shop");
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, "main.py"), "print(1)\n");
    const fixture = path.join(tmp, "team.json");
    const writeFixture = (me) =>
      fs.writeFileSync(
        fixture,
        JSON.stringify({
          team: { id: "t1", name: "Crew" },
          members: [
            { user_id: "1", email: "own@x.io", role: "owner", status: "active" },
            { user_id: "2", email: "ann@x.io", role: "member", status: "active", name: "Ann" },
          ],
          folders: { [folder]: "tp1" },
          me,
          account: { user_id: me === "own@x.io" ? "1" : "2", token: "tok", email: me },
        }),
      );
    writeFixture("own@x.io");
    fs.writeFileSync(
      path.join(stubDir, "routes.json"),
      JSON.stringify({
        "GET /team/members": {
          payload: {
            ok: true,
            members: [
              { user_id: "2", email: "ann@x.io", role: "member", status: "active", name: "Ann" },
              { user_id: "1", email: "own@x.io", role: "owner", status: "active" },
              { user_id: "3", email: "old@x.io", role: "member", status: "removed" },
            ],
          },
        },
      }),
    );
    const stub = await startStub(stubDir);
    const projects = [{ id: "shop", name: "shop", path: folder }];
    const env = { ZVTEST_TEAM_FIXTURE: fixture, ZVTEST_SERVICE_URL: stub.url };
    const bctx = await browser.createBrowserContext();
    let mm;
    try {
      mm = await startMachine(program, { projects, prefix: "zv-ui-teams-", env });
      const p = await watch(await bctx.newPage(), "teams");
      const signIn = async (machine) => {
        await p.goto(await machine.signinLink(), { waitUntil: "load" });
        await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      };
      await signIn(mm);
      for (const [width, height] of [[390, 844], [1280, 800]]) {
        await p.setViewport({ width, height });
        await p.goto(`${mm.base}/?load=${Date.now()}#/teams`, { waitUntil: "load" });
        await p.waitForSelector('[data-page="teams"] [data-team="t1"]', { timeout: waitBound(8000) });
        await settle(p);
        const card = await p.$eval('[data-team="t1"]', (e) => e.innerText);
        assert(card.includes("Crew") && card.includes("owner"), card);
        assert((await p.$eval('[data-shared="tp1"] [data-field="folder"]', (e) => e.textContent)) === folder, "folder");
        const wide = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(wide, `${width}: the page scrolls sideways`);
      }
      await shot(p, "en-teams-laptop");

      // A share-mode change goes to the stand-in and is shown.
      const changed = p.waitForResponse((r) => r.url().endsWith("/api/teams/share-mode"));
      await p.select('[data-team="t1"] [data-field="share-mode"]', "save");
      assert((await changed).status() === 200, "share-mode");
      await p.waitForSelector('[data-team="t1"] [data-field="note"]', { timeout: waitBound(8000) });
      const sent = stubLog(stubDir, "/team/share-mode");
      assert(sent.length === 1 && JSON.parse(sent[0].body).share_mode === "save", JSON.stringify(sent));
      // A member action waits for its confirmation.
      await p.type('[data-team="t1"] [data-field="email"]', "bob@x.io");
      await p.click('[data-team="t1"] [data-action="invite"]');
      await p.waitForSelector('[data-team="t1"] [data-field="confirm"]', { timeout: waitBound(8000) });
      assert(stubLog(stubDir, "/team/invite").length === 0, "sent before it was confirmed");
      await p.click('[data-team="t1"] [data-action="confirm"]');
      for (const end = Date.now() + waitBound(8000); Date.now() < end && stubLog(stubDir, "/team/invite").length === 0; ) await sleep(50);
      const invited = stubLog(stubDir, "/team/invite");
      assert(invited.length === 1 && JSON.parse(invited[0].body).email === "bob@x.io", JSON.stringify(invited));

      // The owner writes to the member.
      const dm = "dm:ann@x.io|own@x.io";
      const openTeam = async (machine) => {
        await p.goto(`${machine.base}/?load=${Date.now()}#/p/shop/team`, { waitUntil: "load" });
        await p.waitForSelector('[data-page="team"] [data-section="channels"]', { timeout: waitBound(10000) });
        await settle(p);
      };
      const openChannel = async (channel) => {
        await p.click(`[data-channel="${channel}"] [data-action="open-channel"]`);
        await p.waitForSelector(`[data-channel-open="${channel}"]`, { timeout: waitBound(8000) });
        await settle(p);
      };
      const say = async (text) => {
        const posted = p.waitForResponse((r) => r.url().endsWith("/api/teams/chat") && r.request().method() === "POST");
        await p.type('[data-field="chat-text"]', text);
        await p.click('[data-action="send"]');
        assert((await posted).status() === 200, "post");
        await p.waitForFunction((t) => [...document.querySelectorAll('[data-section="messages"] [data-field="text"]')].some((e) => e.textContent === t), { timeout: waitBound(8000) }, text);
      };
      const unread = (channel) => p.$eval(`[data-channel="${channel}"]`, (e) => e.querySelector('[data-field="unread"]')?.textContent || "0");
      await openTeam(mm);
      assert(await p.$(`[data-channel="${dm}"]`), "the direct channel with Ann");
      const shownMembers = await p.$$eval('[data-section="members"] [data-member]', (es) => es.map((e) => e.dataset.member));
      assert(JSON.stringify(shownMembers) === JSON.stringify(["own@x.io", "ann@x.io"]), JSON.stringify(shownMembers));
      await openChannel(dm);
      await say("hello Ann");
      await shot(p, "en-team-chat-owner");

      // The same computer as the other person: the daemon starts again on
      // the same state folder with the fixture naming them.
      const restartAs = async (me) => {
        // The page stops asking before its daemon goes.
        await p.goto("about:blank");
        await mm.stop({ keep: true });
        fs.rmSync(path.join(mm.stateDir, "zorvane.signin"), { force: true });
        writeFixture(me);
        const again = spawn(program, ["start"], { env: mm.env, cwd: mm.work, stdio: "ignore" });
        mm.stop = async ({ keep = false } = {}) => {
          if (again.exitCode === null) again.kill("SIGTERM");
          for (const end = Date.now() + waitBound(5000); Date.now() < end && again.exitCode === null; ) await sleep(50);
          if (again.exitCode === null) again.kill("SIGKILL");
          if (!keep) fs.rmSync(mm.work, { recursive: true, force: true });
        };
        for (const end = Date.now() + waitBound(20000); Date.now() < end; ) {
          const r = await rest(mm, "/api/ui-status").catch(() => undefined);
          if (r && r.status === 200 && r.json && r.json.loaded) break;
          await sleep(100);
        }
        await signIn(mm);
      };
      await restartAs("ann@x.io");
      await openTeam(mm);
      assert((await unread(dm)) === "1", `unread for Ann: ${await unread(dm)}`);
      await p.setViewport({ width: 390, height: 844 });
      await openChannel(dm);
      await p.waitForFunction((c) => !document.querySelector(`[data-channel="${c}"] [data-field="unread"]`), { timeout: waitBound(10000) }, dm);
      await say("hi, got it");
      await shot(p, "en-team-chat-member-phone");
      const wide = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
      assert(wide, "phone: the Team page scrolls sideways");
      await p.setViewport({ width: 1280, height: 800 });
      const list = await rest(mm, "/api/teams/chat?team_id=t1&project_id=tp1");
      assert(list.status === 401, "the chat without the session");
      // The owner sees the answer.
      await restartAs("own@x.io");
      await openTeam(mm);
      assert((await unread(dm)) === "1", `unread for the owner: ${await unread(dm)}`);
      await openChannel(dm);
      const want = JSON.stringify(["hello Ann", "hi, got it"]);
      const shown = () => p.$$eval('[data-section="messages"] [data-field="text"]', (es) => JSON.stringify(es.map((e) => e.textContent)));
      await p
        .waitForFunction((w) => JSON.stringify([...document.querySelectorAll('[data-section="messages"] [data-field="text"]')].map((e) => e.textContent)) === w, { timeout: waitBound(8000) }, want)
        .catch(() => {});
      assert((await shown()) === want, await shown());
    } finally {
      await bctx.close();
      if (mm) await mm.stop();
      stub.child.kill();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
