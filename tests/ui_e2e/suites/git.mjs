// The Git page over real repositories: the "markup" project starts without
// git; the page's own actions init it, stage everything and commit; against a
// bare repository standing in for the remote it lists the remotes, pulls and
// sets the upstream (and shows git's refusal of a wrong one); the Setup panel
// sets the identity and the upstream and picks the git folder; then in the
// "shop" repository a branch merged back is drawn as a lane graph that
// matches the history answer, and a changed file opens as a coloured patch.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { waitBound } from "../../testing/bounds.mjs";

export default async function git(ctx) {
  const { m, page, check, assert, shot, rest, shopDir, fixtureRoot } = ctx;
  fs.writeFileSync(
    path.join(m.env.HOME, ".gitconfig"),
    "[user]\n\tname = Page Person\n\temail = page@example.invalid\n[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n",
  );
  const env = { ...m.env, GIT_CONFIG_NOSYSTEM: "1", LANG: "C", LC_ALL: "C" };
  const markupDir = path.join(fixtureRoot, "markup");
  const sh = (args, cwd = markupDir) => execFileSync("git", args, { cwd, env, encoding: "utf8" });
  const api = async (sub, id = "markup") => (await rest(m, `/api/project/${id}/${sub}`)).json;
  const visit = async (id) => {
    await page.evaluate((h) => {
      location.hash = h;
    }, `#/p/${id}/git`);
    await page.waitForSelector('[data-page="git"] [data-section="status"]', { timeout: waitBound(8000) });
  };
  // Clicks an action and waits for its own answer (each answer has its number).
  const act = async (sel) => {
    const before = await page.evaluate(() => document.querySelector('[data-field="run-answer"]')?.dataset.run || "0");
    await page.waitForSelector(`${sel}:not([disabled])`, { timeout: waitBound(8000) });
    await page.click(sel);
    await page.waitForFunction((b) => (document.querySelector('[data-field="run-answer"]')?.dataset.run || "0") !== b, { timeout: waitBound(15000) }, before);
    return page.$eval('[data-field="run-answer"]', (e) => ({ ok: e.dataset.ok, text: e.textContent }));
  };
  // Clears a field the way typing does (an input event), so a form that
  // re-renders from a fresh answer meanwhile keeps the empty value instead of
  // restoring the one it started with; then types the value.
  const fill = async (sel, value) => {
    await page.$eval(sel, (e) => {
      e.value = "";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.type(sel, value);
    await page.waitForFunction((s, v) => document.querySelector(s)?.value === v, { timeout: waitBound(8000) }, sel, value);
  };

  await check("git: a project without git offers init; init, stage all and commit -m through the page", async () => {
    await visit("markup");
    await page.waitForSelector('[data-section="status"] [data-field="no-git"]', { timeout: waitBound(8000) });
    await shot(page, "en-git-none");
    const init = await act('[data-action="init"]');
    assert(init.ok === "true" && init.text.includes("Initialized empty Git repository"), init.text);
    await page.waitForSelector('[data-field="untracked"] [data-file]', { timeout: waitBound(8000) });
    const stage = await act('[data-action="stage"]');
    assert(stage.ok === "true", stage.text);
    await page.waitForSelector('[data-field="staged"] [data-file]', { timeout: waitBound(8000) });
    const staged = await page.$$eval('[data-field="staged"] [data-file]', (b) => b.length);
    const st = await api("git-status");
    assert(staged === st.staged.length && staged > 0, `${staged} shown, ${JSON.stringify(st.staged)}`);
    await fill('input[name="message"]', "first from the page");
    const commit = await act('[data-action="commit"]');
    assert(commit.ok === "true" && commit.text.includes("first from the page"), commit.text);
    await page.waitForSelector('[data-section="history"] .zv-git-commit', { timeout: waitBound(8000) });
    const log = await api("git-log");
    assert(log.commits.length === 1 && log.commits[0].subject === "first from the page", JSON.stringify(log));
    assert(log.commits[0].parents === null, "a root commit's parents are null");
  });

  await check("git: remotes, pull and upstream against a bare remote; a wrong upstream shows git's refusal", async () => {
    const bare = path.join(fixtureRoot, "remote.git");
    sh(["init", "-q", "--bare", bare], fixtureRoot);
    sh(["remote", "add", "origin", bare]);
    sh(["push", "-q", "-u", "origin", "main"]);
    const remotes = await act('[data-action="remotes"]');
    assert(remotes.ok === "true" && remotes.text.includes(`origin\t${bare} (fetch)`), remotes.text);
    const pull = await act('[data-action="pull"]');
    assert(pull.ok === "true", pull.text);
    const up = await act('[data-action="upstream"]');
    assert(up.ok === "true" && up.text.includes("set up to track"), up.text);
    assert(sh(["rev-parse", "--abbrev-ref", "main@{u}"]).trim() === "origin/main", "no upstream");
    await fill('input[name="upstream"]', "origin/nosuch");
    const bad = await act('[data-action="upstream"]');
    assert(bad.ok === "false" && bad.text.includes("origin/nosuch"), bad.text);
    await shot(page, "en-git-actions");
  });

  await check("git: the Setup panel sets the identity and the upstream, shows a refusal, and picks the git folder among the candidates", async () => {
    // Clicks a Setup button and waits for its own answer.
    const answer = async (field, sel) => {
      const before = await page.evaluate((f) => document.querySelector(`[data-field="${f}"]`)?.dataset.run || "0", field);
      await page.waitForSelector(`${sel}:not([disabled])`, { timeout: waitBound(8000) });
      await page.click(sel);
      await page.waitForFunction((f, b) => (document.querySelector(`[data-field="${f}"]`)?.dataset.run || "0") !== b, { timeout: waitBound(15000) }, field, before);
      return page.$eval(`[data-field="${field}"]`, (e) => ({ ok: e.dataset.ok, text: e.textContent, steps: [...e.querySelectorAll("[data-step]")].map((s) => `${s.dataset.step}:${s.dataset.ok}`) }));
    };
    await page.waitForSelector('[data-section="setup"] [data-field="setup-branch"]', { timeout: waitBound(8000) });
    await page.waitForFunction(() => document.querySelector('[data-field="setup-branch"]')?.textContent === "main", { timeout: waitBound(8000) });
    await fill('input[name="setup-user-name"]', "Setup Person");
    await fill('input[name="setup-user-email"]', "setup@example.invalid");
    await page.click('input[name="setup-upstream"]');
    const set = await answer("setup-answer", '[data-action="setup-apply"]');
    assert(set.ok === "true" && set.steps.join(",") === "user.name:true,user.email:true,upstream:true", JSON.stringify(set));
    assert(sh(["config", "--local", "user.email"]).trim() === "setup@example.invalid", "the e-mail was not set");
    await page.waitForFunction(() => document.querySelector('[data-field="setup-identity"]')?.textContent === "Setup Person <setup@example.invalid>", { timeout: waitBound(8000) });
    await fill('input[name="setup-user-email"]', "no at sign");
    const bad = await answer("setup-answer", '[data-action="setup-apply"]');
    assert(bad.ok === "false" && bad.text.includes("invalid user email"), JSON.stringify(bad));
    await shot(page, "en-git-setup");

    const inner = path.join(markupDir, "tools", "inner");
    fs.mkdirSync(inner, { recursive: true });
    sh(["init", "-q"], inner);
    fs.mkdirSync(path.join(markupDir, "node_modules", "dep"), { recursive: true });
    sh(["init", "-q"], path.join(markupDir, "node_modules", "dep"));
    await page.click('[data-action="reload"]');
    await page.waitForSelector('[data-candidate="tools/inner"]', { timeout: waitBound(8000) });
    const offered = await page.$$eval("[data-candidate]", (b) => b.map((x) => x.dataset.candidate));
    assert(offered.join(",") === "tools/inner", JSON.stringify(offered));
    const picked = await answer("folder-answer", '[data-candidate="tools/inner"]');
    assert(picked.ok === "true", picked.text);
    await page.waitForFunction(() => document.querySelector('[data-field="git-dir"]')?.textContent === "tools/inner", { timeout: waitBound(8000) });
    assert((await api("git-dir")).git_dir === "tools/inner", "the folder was not saved");
    // Back to the project root: an empty value.
    await page.click('input[name="git-dir"]', { clickCount: 3 });
    await page.keyboard.press("Backspace");
    await page.waitForFunction(() => document.querySelector('input[name="git-dir"]')?.value === "", { timeout: waitBound(8000) });
    const root = await answer("folder-answer", '[data-action="folder-save"]');
    assert(root.ok === "true" && (await api("git-dir")).git_dir === "", root.text);
    fs.rmSync(path.join(markupDir, "node_modules"), { recursive: true, force: true });
    fs.rmSync(path.join(markupDir, "tools"), { recursive: true, force: true });
  });

  await check("git: a merged branch is drawn as a lane graph matching the history; a change is a coloured patch", async () => {
    const t = (n) => ({ ...env, GIT_AUTHOR_DATE: `@${1765000000 + n * 60} +0000`, GIT_COMMITTER_DATE: `@${1765000000 + n * 60} +0000` });
    const at = (n, args) => execFileSync("git", args, { cwd: shopDir, env: t(n), encoding: "utf8" });
    at(1, ["checkout", "-q", "-b", "side"]);
    fs.writeFileSync(path.join(shopDir, "side.txt"), "side\n");
    at(1, ["add", "side.txt"]);
    at(1, ["commit", "-q", "-m", "on side"]);
    at(2, ["checkout", "-q", "main"]);
    fs.writeFileSync(path.join(shopDir, "main.txt"), "old line\n");
    at(2, ["add", "main.txt"]);
    at(2, ["commit", "-q", "-m", "on main"]);
    at(3, ["merge", "-q", "--no-ff", "-m", "merge side", "side"]);
    fs.writeFileSync(path.join(shopDir, "main.txt"), "new line\n");
    await visit("shop");
    await page.click('[data-action="reload"]');
    const log = (await api("git-log", "shop")).commits;
    await page.waitForFunction((n) => document.querySelectorAll('[data-section="history"] .zv-git-commit').length === n, { timeout: waitBound(8000) }, log.length);
    const rows = await page.$$eval('[data-section="history"] .zv-git-commit', (rs) =>
      rs.map((r) => ({ hash: r.dataset.hash, lane: Number(r.dataset.lane), fill: r.querySelector("circle").getAttribute("fill"), paths: r.querySelectorAll("path").length })),
    );
    // One fill per colour index, and different indices drawn differently.
    const fills = new Map();
    log.forEach((c, i) => {
      assert(rows[i].hash === c.hash && rows[i].lane === c.lane, `row ${i}: ${JSON.stringify(rows[i])} vs ${c.hash} lane ${c.lane}`);
      if (!fills.has(c.color)) fills.set(c.color, rows[i].fill);
      assert(fills.get(c.color) === rows[i].fill, `row ${i} colour ${rows[i].fill} vs ${fills.get(c.color)}`);
    });
    assert(new Set(fills.values()).size === fills.size, JSON.stringify([...fills]));
    const merge = log.findIndex((c) => c.parents && c.parents.length === 2);
    assert(merge === 0 && log[0].slots.length === 2 && rows[0].paths === 2, JSON.stringify(rows[0]));
    assert(log.some((c) => c.lane === 1), "no commit in the second lane");
    await shot(page, "en-git-graph");
    await page.waitForSelector('[data-field="unstaged"] [data-file="main.txt"]', { timeout: waitBound(8000) });
    await page.click('[data-field="unstaged"] [data-file="main.txt"]');
    await page.waitForSelector('[data-section="diff"] [data-source="working"] .zv-patch-add', { timeout: waitBound(8000) });
    const patch = await page.$eval('[data-section="diff"] .zv-patch', (p) => ({
      add: [...p.querySelectorAll(".zv-patch-add")].map((l) => l.textContent),
      del: [...p.querySelectorAll(".zv-patch-del")].map((l) => l.textContent),
      add0: getComputedStyle(p.querySelector(".zv-patch-add")).color,
      del0: getComputedStyle(p.querySelector(".zv-patch-del")).color,
    }));
    assert(patch.add.includes("+new line") && patch.del.includes("-old line"), JSON.stringify(patch));
    assert(patch.add0 !== patch.del0, "added and removed lines share a colour");
    await shot(page, "en-git-patch");
    // A commit's files and the patch of one of them.
    await page.click(`[data-section="history"] .zv-git-commit[data-hash="${log[1].hash}"]`);
    await page.waitForSelector("[data-commit-file]", { timeout: waitBound(8000) });
    await page.click("[data-commit-file]");
    await page.waitForSelector('[data-field="commit"] .zv-patch-add', { timeout: waitBound(8000) });
  });
}
