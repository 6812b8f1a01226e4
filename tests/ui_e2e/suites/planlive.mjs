// The Plan page's live tab on a project of no team, with a person signed in:
// agent sessions started over MCP from a recorded hook input, their prompts
// read through memory_get (as the prompt hook does), so the live planner
// binds each and proposes a task by itself; the live tab with the session's minutes, a
// proposal confirmed and another merged into an open task, the hours picture
// by the hour and by the minute, and the German texts; at a phone's width and
// a laptop's.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const hooks = path.join(here, "..", "..", "fixtures", "hooks", "claude-code");

export default async function planlive(ctx) {
  const { m, browser, check, assert, shot, watch, settle, problems } = ctx;
  const program = path.join(path.dirname(m.program), "zorvane_testbuild");
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-planlive-"));
  const solo = path.join(tmp, "solo");
  fs.mkdirSync(solo);
  fs.writeFileSync(path.join(solo, "main.py"), "def main():\n    return 1\n");
  const projects = [{ id: "solo", name: "solo", path: solo }];

  // One MCP call as the hook scripts make it (a call of its own, no
  // connection); answers the tool's text.
  const tool = async (m2, name, args) => {
    const r = await rest(m2, "/mcp?profile=full", {
      method: "POST",
      body: { jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: { root: solo, ...args } } },
    });
    assert(r.status === 200 && r.json && r.json.result && !r.json.result.isError, `${name}: ${r.text}`);
    return (r.json.result.content || []).map((c) => c.text || "").join("");
  };
  // One agent session from the recorded start input, with its own host id;
  // answers the daemon's code of the session.
  const startSession = async (m2, hostId) => {
    const hook = JSON.parse(fs.readFileSync(path.join(hooks, "session-start-startup.json"), "utf8").replaceAll("/home/dev/proj", solo));
    hook.session_id = hostId;
    const said = await tool(m2, "session_hook", { event: "start", agent_type: "claude-code", hook });
    const code = said.split(" ")[1] || "";
    assert(said.startsWith("ok ") && code, `session_hook start: ${said}`);
    return code;
  };
  // The prompt hook reads the memory with the person's text under the session.
  const prompt = async (m2, code, text) => {
    const said = await tool(m2, "memory_get", { agent: code, query: text, brief: true });
    assert(said.includes("created for this session"), `memory_get: ${said}`);
  };
  const go = async (page, hash, selector) => {
    const base = new URL(page.url()).origin;
    await page.goto(`${base}/?load=${Date.now()}${hash}`, { waitUntil: "load" });
    await page.waitForSelector(selector, { timeout: waitBound(8000) });
    await settle(page);
  };

  await check("plan live: sessions, proposals confirmed and merged, the hours picture, German texts", async () => {
    assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
    const m2 = await startMachine(program, { prefix: "zv-ui-planlive-m-", projects, env: { ZVTEST_SIGNED_IN: "own@x.io" } });
    const bctx = await browser.createBrowserContext();
    const before = problems.length;
    try {
      const made = await rest(m2, "/api/project/solo/mytasks", { method: "POST", body: { title: "Payment page" } });
      assert(made.status === 200, made.text);
      const target = made.json.task;
      for (const [id, text] of [
        ["a1b2c3d4-0000-4000-8000-000000000001", "Add a CSV export to the weekly report screen"],
        ["a1b2c3d4-0000-4000-8000-000000000002", "Write a migration that renames the billing column"],
      ]) {
        const code = await startSession(m2, id);
        await prompt(m2, code, text);
      }
      // The first session reads a file: a recorded tool hook, posted as the
      // tracking script posts it, makes its agent one working now.
      const read = fs
        .readFileSync(path.join(hooks, "post-read.json"), "utf8")
        .replaceAll("/home/dev/proj", solo)
        .replaceAll("5d1c0c3e-8f1a-4b5e-9a2b-0c7d3e4f5a6b", "a1b2c3d4-0000-4000-8000-000000000001");
      const traced = await rest(m2, "/hook", {
        method: "POST",
        body: JSON.parse(read),
        headers: { "X-Zorvane-Root": solo, "X-Zorvane-Event": "post", "X-Zorvane-Agent-Type": "claude-code", "X-Zorvane-TS": String(Date.now() / 1000) },
      });
      assert(traced.status === 200 && traced.text.startsWith("ok traced"), `post hook: ${traced.status} ${traced.text}`);
      const listed = await rest(m2, "/api/project/solo/mytasks");
      const proposals = listed.json.tasks.filter((t) => t.auto_created);
      assert(proposals.length === 2, `two proposals expected: ${listed.text}`);

      const live = await rest(m2, "/api/project/solo/mytasks/live");
      const first = live.json.live[proposals[0].id];
      assert(first && first.active && first.sessions.length === 1, `the first proposal's session works: ${live.text}`);
      const page = await watch(await bctx.newPage(), "planlive");
      await page.setViewport({ width: 1280, height: 800 });
      await page.goto(await m2.signinLink(), { waitUntil: "load" });
      await page.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
      await go(page, "#/p/solo/plan", '[data-page="plan"] [data-action="view-live"]');
      await page.click('[data-action="view-live"]');
      await page.waitForSelector('[data-section="live-tasks"]', { timeout: waitBound(8000) });
      await settle(page);
      const marked = await page.$$eval('[data-field="proposal"]', (es) => es.length);
      assert(marked === 2, `proposals marked: ${marked}`);
      const row = await page.$eval(`[data-live="${proposals[0].id}"]`, (r) => ({
        sessions: r.querySelector('[data-field="sessions"]').textContent,
        work: r.querySelector('[data-field="work"]').textContent,
        active: r.querySelector('[data-field="active"]').textContent,
      }));
      assert(row.sessions === first.sessions[0].name, `sessions: ${JSON.stringify(row)}`);
      assert(row.work === `${first.work_min} min`, `work: ${JSON.stringify(row)}`);
      assert(row.active === first.agent, `active: ${JSON.stringify(row)}`);
      await shot(page, "en-plan-live");

      // Confirm the first proposal.
      await page.click(`[data-proposal="${proposals[0].id}"] [data-action="confirm-proposal"]`);
      await page.waitForFunction((id) => !document.querySelector(`[data-live="${id}"] [data-field="proposal"]`), { timeout: waitBound(8000) }, proposals[0].id);
      const confirmed = await rest(m2, `/api/project/solo/mytasks/${proposals[0].id}`);
      assert(confirmed.json.task.auto_created !== true, confirmed.text);

      // Merge the second into the open task.
      await page.select(`[data-proposal="${proposals[1].id}"] select[name="into"]`, target.id);
      await page.click(`[data-proposal="${proposals[1].id}"] [data-action="merge-proposal"]`);
      await page.waitForFunction((id) => !document.querySelector(`[data-live="${id}"]`), { timeout: waitBound(8000) }, proposals[1].id);
      const merged = await rest(m2, "/api/project/solo/mytasks/live");
      const moved = live.json.live[proposals[1].id].sessions[0].name;
      assert((merged.json.live[target.id]?.sessions || []).some((x) => x.name === moved), `the target counts the merged session: ${merged.text}`);
      // The page names the moved session on the target's row once it reloads.
      await page.waitForFunction(
        (id, name) => (document.querySelector(`[data-live="${id}"] [data-field="sessions"]`)?.textContent || "").includes(name),
        { timeout: waitBound(8000) },
        target.id,
        moved,
      );
      const gone = await rest(m2, `/api/project/solo/mytasks/${proposals[1].id}`);
      assert(gone.status === 404, gone.text);

      // The hours picture at both widths and both resolutions.
      for (const [width, height, label] of [
        [390, 844, "phone"],
        [1280, 800, "laptop"],
      ]) {
        await page.setViewport({ width, height });
        await settle(page);
        await page.click('[data-action="res-hour"]');
        await page.waitForSelector('[data-section="hours"][data-bucket="60"] [data-section="hours-picture"] [data-lane]', { timeout: waitBound(8000) });
        const working = await page.$eval('[data-section="hours"] [data-field="working"]', (e) => e.textContent);
        assert(working.includes(first.sessions[0].name), `${label}: working now: ${working}`);
        await shot(page, `en-plan-hours-hour-${label}`);
        await page.click('[data-action="res-min"]');
        await page.waitForSelector('[data-section="hours"][data-bucket="1"] [data-section="hours-picture"] [data-lane] rect[data-seg]', { timeout: waitBound(8000) });
        await settle(page);
        await shot(page, `en-plan-hours-min-${label}`);
        const sideways = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
        assert(sideways, `${label}: the page scrolls sideways`);
      }

      // The German texts, with one more proposal to show its words.
      const third = await startSession(m2, "a1b2c3d4-0000-4000-8000-000000000003");
      await prompt(m2, third, "Translate every error message of the checkout form into Italian");
      const de = await rest(m2, "/api/ui-lang", { method: "POST", body: { lang: "de" } });
      assert(de.status === 200, de.text);
      await page.reload({ waitUntil: "load" });
      await page.waitForFunction(() => document.documentElement.lang === "de", { timeout: waitBound(8000) });
      await go(page, "#/p/solo/plan", '[data-page="plan"] [data-action="view-live"]');
      await page.click('[data-action="view-live"]');
      await page.waitForSelector('[data-section="live-tasks"] [data-field="proposal"]', { timeout: waitBound(8000) });
      await page.waitForSelector('[data-section="hours"] [data-section="hours-picture"]', { timeout: waitBound(8000) });
      await settle(page);
      const words = await page.evaluate(() => {
        const text = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.trim());
        return {
          tab: text('[data-action="view-live"]')[0],
          heads: text('[data-section="live-tasks"] th'),
          badge: text('[data-field="proposal"]')[0],
          confirm: text('[data-action="confirm-proposal"]')[0],
          merge: text('[data-action="merge-proposal"]')[0],
          picker: text('select[name="into"] option')[0],
          hour: text('[data-action="res-hour"]')[0],
          min: text('[data-action="res-min"]')[0],
          legend: text(".zv-legend .zv-tag"),
        };
      });
      const want = {
        tab: "Live",
        badge: "Vorschlag",
        confirm: "Bestätigen",
        merge: "Zusammenführen",
        picker: "Zusammenführen in…",
        hour: "Nach Stunden",
        min: "Nach Minuten",
      };
      for (const [k, v] of Object.entries(want)) assert(words[k] === v, `${k}: ${JSON.stringify(words)}`);
      for (const h of ["Sitzungen", "Arbeit", "Pause", "Jetzt aktiv"]) assert(words.heads.includes(h), `heads: ${words.heads}`);
      for (const l of ["Arbeit", "Stillstand", "frei", "Fehler"]) assert(words.legend.includes(l), `legend: ${words.legend}`);
      await shot(page, "de-plan-live");
      await rest(m2, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
      assert(problems.length === before, problems.slice(before).join("\n"));
    } finally {
      await bctx.close();
      await m2.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
