// The updates page of the shipped program, which knows no update service: the
// versions match /api/updates, nothing is announced and the page says that no
// notice ever arrived, the program update cannot be started, and the policy
// select writes zorvane.upd through PUT /api/updates/policy (a recorded
// interface bundle kept).
import fs from "node:fs";
import path from "node:path";
import { waitBound } from "../../testing/bounds.mjs";

export default async function updates(ctx) {
  const { m, page, check, assert, settle, shot, rest } = ctx;
  const stateFile = path.join(m.stateDir, "zorvane.upd");
  const open = async () => {
    await page.goto(m.base + "/#/updates", { waitUntil: "load" });
    await page.waitForSelector('[data-page="updates"] [data-field="display"]', { timeout: waitBound(8000) });
    await settle(page);
  };

  await check("updates: versions, no notice and no program update in a build without an update service", async () => {
    const view = (await rest(m, "/api/updates")).json;
    await open();
    const shown = await page.$eval('[data-field="display"]', (e) => e.textContent);
    assert(shown === view.display, `${shown} vs ${view.display}`);
    const program = await page.$eval('[data-field="program"]', (e) => e.textContent);
    assert(program === view.program, program);
    assert(view.items === null && !("checked_at" in view), JSON.stringify(view));
    assert(await page.$('[data-field="no-items"]'), "the empty list is said");
    const checked = await page.$eval('[data-field="checked"]', (e) => e.textContent);
    assert(checked.includes("never receives one"), checked);
    const build = await page.$eval('[data-field="build"]', (e) => e.textContent);
    assert(build === (view.self_update.build || "—"), build);
    const install = await page.$eval('[data-action="install"]', (e) => e.disabled);
    assert(install === true, "nothing to install");
    assert(!(await page.$('[data-field="stage"]')), "no stage while idle");
    await shot(page, "en-updates");
  });

  await check("updates: the policy select saves the policy and keeps the recorded bundle", async () => {
    fs.writeFileSync(stateFile, JSON.stringify({ policy: "auto", ui: "4.2.7", lang: "de" }), { mode: 0o600 });
    await open();
    await page.select("#zv-upd-policy", "manual");
    await page.waitForFunction(() => document.querySelector("#zv-upd-policy")?.value === "manual", { timeout: waitBound(8000) });
    let saved = {};
    for (const end = Date.now() + waitBound(5000); Date.now() < end; ) {
      saved = JSON.parse(fs.readFileSync(stateFile, "utf8"));
      if (saved.policy === "manual") break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert(saved.policy === "manual" && saved.ui === "4.2.7" && saved.lang === "de", JSON.stringify(saved));
    const view = (await rest(m, "/api/updates")).json;
    assert(view.policy === "manual", view.policy);
    await page.select("#zv-upd-policy", "auto");
    for (const end = Date.now() + waitBound(5000); Date.now() < end && JSON.parse(fs.readFileSync(stateFile, "utf8")).policy !== "auto"; )
      await new Promise((r) => setTimeout(r, 50));
    assert(JSON.parse(fs.readFileSync(stateFile, "utf8")).policy === "auto", "back to auto");
  });
}
