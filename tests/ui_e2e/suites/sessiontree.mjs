// The Session tree page over the shop project with a conversation of its own
// made from the host's recorded hook inputs (POST /hook as the tracking
// script posts them, under a session id of this suite): today's tree, a
// session opened to its steps, a step's link followed to its page, the text
// form, and the session deleted after its dry run (the live session's 409
// text first, then forced). At a phone's width and a laptop's.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const hooks = path.join(here, "../../fixtures/hooks/claude-code");

export default async function sessiontree(ctx) {
  const { m, page, check, assert, shot, rest, visit, settle, shopDir, problems } = ctx;
  const text = (sel) => page.$eval(sel, (e) => e.textContent);
  // Opens a session row to its steps (clicked again while the page is
  // still settling and the row shows closed).
  const openSession = async (sel) => {
    await page.waitForFunction(
      (s) => {
        const b = document.querySelector(`${s} [data-action="toggle"]`);
        if (document.querySelector(`${s} .zv-st-step`)) return true;
        if (b && b.getAttribute("aria-expanded") !== "true") b.click();
        return false;
      },
      { timeout: waitBound(8000), polling: 250 },
      sel,
    );
  };

  await check("sessiontree: today's tree, a session's steps and link, the text form, the deletion after its dry run", async () => {
    const host = "7a2e9c41-0b3d-4e5f-8a6b-sessiontree1";
    for (const [event, file, i] of [["pre", "pre-read.json", 0], ["post", "post-read.json", 0], ["post", "post-read.json", 1]]) {
      const body = JSON.parse(fs.readFileSync(path.join(hooks, file), "utf8").replaceAll("/home/dev/proj", shopDir));
      body.session_id = host;
      body.tool_use_id = `toolu_e2e_st_${i}`;
      const r = await rest(m, "/hook", {
        method: "POST",
        body,
        headers: { "X-Zorvane-Root": shopDir, "X-Zorvane-Event": event, "X-Zorvane-Agent-Type": "claude-code", "X-Zorvane-TS": String(Date.now() / 1000 - 60 + i) },
      });
      assert(r.status === 200, `${file}: ${r.status} ${r.text}`);
    }
    const listed = (await rest(m, `/api/agents/sessions?root=${encodeURIComponent(shopDir)}`)).json;
    const all = (listed && (listed.sessions || listed)) || [];
    const mine = all.find((s) => (s.provider_session || "") === host);
    assert(mine && /^cc-[0-9a-f]{8}$/.test(mine.id), JSON.stringify(listed).slice(0, 400));
    const code = mine.id;
    const sel = `[data-session="${code}"]`;
    const tree = (await rest(m, "/api/project/shop/session-tree")).json;
    const row = ((tree && tree.days && tree.days[0].sessions) || []).find((s) => s.id === code);
    assert(row && (row.nodes || []).length > 0, JSON.stringify(row || tree).slice(0, 800));

    try {
      for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
        await page.setViewport({ width, height });
        await visit(page, "#/p/shop/sessiontree", "sessiontree");
        await page.waitForSelector(`${sel} [data-action="toggle"]`, { timeout: waitBound(15000) });
        await openSession(sel);
        const kinds = await page.$$eval(`${sel} .zv-st-step [data-field="kind"]`, (es) => es.map((e) => e.textContent));
        assert(kinds.length > 0, `${label}: no steps`);
        await settle(page);
        await shot(page, `en-sessiontree-${label}`);
      }

      // A step's link opens the page it names.
      const link = await page.$(`${sel} [data-action="open-step"]`);
      if (link) {
        const href = await page.$eval(`${sel} [data-action="open-step"]`, (a) => a.getAttribute("href"));
        assert(href.startsWith("#/p/shop/"), href);
        await link.click();
        await page.waitForFunction((h) => location.hash === h, { timeout: waitBound(8000) }, href);
        await visit(page, "#/p/shop/sessiontree", "sessiontree");
        await page.waitForSelector(`${sel} [data-action="toggle"]`, { timeout: waitBound(15000) });
        await openSession(sel);
      }

      // The text form.
      await page.click('[data-action="text"]');
      await page.waitForSelector('[data-section="text"]', { timeout: waitBound(8000) });
      const body = await text('[data-section="text"]');
      assert(body.includes(code), body.slice(0, 400));
      await page.click('[data-action="text"]');
      await page.waitForSelector(`${sel} [data-action="delete"]`, { timeout: waitBound(8000) });

      // The deletion: the live session is refused with the daemon's text,
      // forced, counted, then deleted.
      const before = problems.length;
      await page.click(`${sel} [data-action="delete"]`);
      await page.waitForSelector('[data-section="delete"] [data-action="force-delete"]', { timeout: waitBound(8000) });
      const refused = await text('[data-section="delete"] .zv-error');
      assert(refused === `session ${code} is still active (seen in the last 30 minutes): pass force=1 to delete it anyway`, refused);
      // The browser logs the refused request: this check's own.
      const mine409 = (p) => p.includes("status of 409") && p.includes(`/api/agents/sessions/${code}?`);
      for (let i = problems.length - 1; i >= before; i--) if (mine409(problems[i])) problems.splice(i, 1);
      await page.click('[data-action="force-delete"]');
      await page.waitForSelector('[data-section="delete"] [data-bucket="agent_sessions"]', { timeout: waitBound(8000) });
      const summary = await text('[data-section="delete"] [data-field="summary"]');
      assert(summary.startsWith(`Deleting ${code} removes `), summary);
      const still = (await rest(m, `/api/agents/sessions?root=${encodeURIComponent(shopDir)}`)).json;
      assert(JSON.stringify(still).includes(code), "the dry run deleted the session");
      await shot(page, "en-sessiontree-delete");
      await page.click('[data-action="confirm-delete"]');
      await page.waitForSelector('[data-field="done"]', { timeout: waitBound(8000) });
      await page.waitForFunction((s) => !document.querySelector(s), { timeout: waitBound(15000) }, sel);
      const gone = (await rest(m, `/api/agents/sessions?root=${encodeURIComponent(shopDir)}`)).json;
      assert(!JSON.stringify(gone).includes(code), "the session is still listed");
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });
}
