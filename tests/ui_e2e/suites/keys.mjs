// Settings › Keys. On the test-only program beside the program under test,
// with a team of organisation 5 from ZVTEST_TEAM_FIXTURE (this person owns
// it, key store user 1) and the team service stand-in (tests/account/stub.py)
// keeping one member's envelope: the owner generates the master key (shown
// once, with its warning, gone when closed), exports it sealed under a
// passphrase, turns the team's key and shows the member's personal key; a
// second state folder imports the sealed file (busy while the passphrase is
// derived). A refusal shows the pack's text for its code. Every one of the
// six languages renders the page without a missing key, at a phone's width
// and a laptop's.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { rest, startMachine } from "../machine.mjs";
import { startAccountStub as startStub } from "../peers.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ref = "a".repeat(16) + "7".repeat(16);
const ERR = '[data-page="keys"] [data-field="page-error"]';

export default async function keys(ctx) {
  const { m, browser, check, assert, shot, watch, settle, visit, page } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");

  await check("keys: every language renders the page without a missing key", async () => {
    const en = JSON.parse(fs.readFileSync(path.join(here, "..", "..", "..", "ui", "src", "lang", "en.json"), "utf8"));
    try {
      for (const lang of ["en", "it", "de", "es", "fr", "pt"]) {
        const set = await rest(m, "/api/ui-lang", { method: "POST", body: { lang } });
        assert(set.status === 200, set.text);
        const pack = JSON.parse(fs.readFileSync(path.join(here, "..", "..", "..", "ui", "src", "lang", `${lang}.json`), "utf8"));
        for (const [width, height] of [[390, 844], [1280, 800]]) {
          await page.setViewport({ width, height });
          await page.goto(`${m.base}/?load=${Date.now()}#/keys`, { waitUntil: "load" });
          await visit(page, "#/keys", "keys");
          await page.waitForSelector('[data-page="keys"] [data-section="import"]', { timeout: waitBound(8000) });
          const text = await page.$eval('[data-page="keys"]', (e) => e.innerText);
          assert(!/\bkeys\.[a-z_]+/.test(text), `${lang}: a missing key: ${text.slice(0, 400)}`);
          assert(text.includes(pack.keys.title) && text.includes(pack.keys.teams), `${lang}: ${text.slice(0, 200)}`);
          if (lang !== "en") assert(!text.includes(en.keys.about), `${lang}: English text`);
          const wide = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
          assert(wide, `${lang} ${width}: the page scrolls sideways`);
        }
        if (lang === "de") await shot(page, "de-keys-phone");
        // A refusal in the page's language: a sealed keys file without its passphrase.
        await page.setViewport({ width: 1280, height: 800 });
        await page.type('[data-field="import-text"]', '{"format":"zorvane-keys-sealed"}');
        await page.click('[data-action="import"]');
        await page.waitForSelector(ERR, { timeout: waitBound(8000) });
        const err = await page.$eval(ERR, (e) => e.textContent);
        assert(err.includes(pack.keys.err.need_passphrase), `${lang}: ${err}`);
      }
    } finally {
      await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
    }
  });

  await check("keys: generate, export sealed, turn, show a member key; import on a second state folder", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-keys-"));
    const stubDir = path.join(tmp, "stub");
    fs.mkdirSync(stubDir);
    const row = {
      member_ref: ref,
      email: "ann@x.io",
      user_id: "u-ann",
      gen: 1,
      check: "",
      env_seq: 0,
      due: "new",
      due_rev: 1,
      sealed: false,
      teams: [{ team_id: "t1", name: "Team", role: "member", status: "active", key_version: 0 }],
    };
    fs.writeFileSync(path.join(stubDir, "envelopes.json"), JSON.stringify({ org_id: "5", on_hub: false, members: [row] }));
    const fixture = (user) => {
      const f = path.join(tmp, `team-${user}.json`);
      fs.writeFileSync(
        f,
        JSON.stringify({
          team: { id: "t1", name: "Team", org_id: "5" },
          members: [
            { user_id: "u-own", email: "own@x.io", role: "owner" },
            { user_id: "u-ann", email: "ann@x.io", role: "member" },
          ],
          me: "own@x.io",
          key_store_user: user,
        }),
      );
      return f;
    };
    const stub = await startStub(stubDir);
    const machines = [];
    const bctx = await browser.createBrowserContext();
    try {
      const env = (user) => ({ ZVTEST_TEAM_FIXTURE: fixture(user), ZVTEST_SERVICE_URL: stub.url });
      const owner = await startMachine(program, { prefix: "zv-ui-keys-a-", env: env("1") });
      machines.push(owner);
      const p = await watch(await bctx.newPage(), "keys");
      await p.setViewport({ width: 1280, height: 800 });
      await p.goto(await owner.signinLink(), { waitUntil: "load" });
      await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      const open = async (mm) => {
        await p.goto(`${mm.base}/?load=${Date.now()}#/keys`, { waitUntil: "load" });
        await p.waitForSelector('[data-page="keys"] [data-section="import"]', { timeout: waitBound(8000) });
        await settle(p);
      };
      const text = (sel) => p.$eval(sel, (e) => e.textContent);
      await open(owner);
      assert((await p.$eval('[data-team="t1"]', (e) => e.dataset.state)) !== "", "team row");

      // Generate: shown once with its warning; closing drops it.
      await p.click('[data-action="generate"]');
      await p.waitForSelector('[data-shown="master"] [data-field="key"]', { timeout: waitBound(8000) });
      const master = (await text('[data-shown="master"] [data-field="key"]')).trim();
      assert(/^qmv-m-/.test(master), master);
      assert((await text('[data-shown="master"] [data-field="warning"]')).startsWith("This master key opens every team you own"));
      await shot(p, "en-keys-master");
      await p.click('[data-action="close-key"]');
      await p.waitForFunction(() => !document.querySelector("[data-shown]"), { timeout: waitBound(8000) });
      const html = await p.content();
      assert(!html.includes(master), "the key stays in the page after closing");

      // Export sealed: the file's content as the page received it.
      await p.waitForSelector('[data-field="export-pass"]', { timeout: waitBound(8000) });
      await p.type('[data-field="export-pass"]', "a long passphrase 42");
      const exported = p.waitForResponse((r) => r.url().endsWith("/api/teams/keys/export"));
      await p.click('[data-action="export"]');
      const sealed = await (await exported).json();
      assert(sealed.ok === true && sealed.sealed === true && !sealed.content.includes("qmv-"), JSON.stringify(sealed).slice(0, 300));
      await p.waitForSelector('[data-field="note"]', { timeout: waitBound(8000) });
      assert((await text('[data-field="note"]')).includes(sealed.filename), await text('[data-field="note"]'));

      // Turn the team's key: version 0 → 1 at the stand-in.
      await p.click('[data-team="t1"] [data-action="rotate"]');
      await p.waitForFunction(() => (document.querySelector('[data-field="note"]') || {}).textContent?.includes("version 1"), { timeout: waitBound(10000) });
      const turned = JSON.parse(fs.readFileSync(path.join(stubDir, "log.jsonl"), "utf8").trim().split("\n").filter((l) => l.includes("/team/key-version")).pop() || "{}");
      assert(JSON.parse(turned.body || "{}").key_version === 1, JSON.stringify(turned));

      // The member list from the stand-in; show the member's personal key.
      await p.waitForSelector(`[data-member="${ref}"] [data-action="show"]`, { timeout: waitBound(10000) });
      await p.click(`[data-member="${ref}"] [data-action="show"]`);
      await p.waitForSelector('[data-shown="member"] [data-field="key"]', { timeout: waitBound(10000) });
      const personal = (await text('[data-shown="member"] [data-field="key"]')).trim();
      assert(/^qmv-u-/.test(personal), personal);
      await p.setViewport({ width: 390, height: 844 });
      await shot(p, "en-keys-member-phone");
      const wide = await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
      assert(wide, "phone: the page scrolls sideways");
      await p.click('[data-action="close-key"]');

      // A second state folder imports the sealed file.
      const other = await startMachine(program, { prefix: "zv-ui-keys-b-", env: env("2") });
      machines.push(other);
      await p.goto(await other.signinLink(), { waitUntil: "load" });
      await p.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      await open(other);
      await p.$eval(
        '[data-field="import-text"]',
        (e, v) => {
          e.value = v;
          e.dispatchEvent(new Event("input", { bubbles: true }));
        },
        sealed.content,
      );
      await p.type('[data-field="import-pass"]', "a long passphrase 42");
      await p.click('[data-action="import"]');
      await p.waitForSelector('[data-field="busy"]', { timeout: waitBound(8000) }).catch(() => {});
      await p.waitForSelector('[data-field="note"]', { timeout: waitBound(30000) });
      const note = await text('[data-field="note"]');
      assert(note.startsWith("Master key imported"), note);
      // Without the dashboard session the overview is refused.
      const shown = await rest(other, "/api/teams/keys");
      assert(shown.status === 401, shown.text);
      // The overview reloads after the import: the master is on this computer now.
      await p.waitForSelector('[data-action="reveal"]', { timeout: waitBound(8000) });
      await p.click('[data-action="reveal"]');
      await p.waitForSelector('[data-shown="master"] [data-field="key"]', { timeout: waitBound(8000) });
      assert((await text('[data-shown="master"] [data-field="key"]')).trim() === master, "another master key");

    } finally {
      await bctx.close();
      for (const mm of machines) await mm.stop();
      stub.child.kill();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
