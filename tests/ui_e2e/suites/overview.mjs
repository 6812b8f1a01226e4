// The Overview page over the shop project with a conversation of its own made
// from the host's recorded hook inputs: the route's refusals (method first,
// the window's texts, unknown nodes), then the chart opened from the day to
// the session, its stretch and one step, which ends the crumbs selected. At a
// phone's width and a laptop's.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const hooks = path.join(here, "../../fixtures/hooks/claude-code");

export default async function overview(ctx) {
  const { m, page, check, assert, shot, rest, visit, settle, shopDir } = ctx;

  await check("overview: the route's refusals and the chart opened day → session → stretch → step", async () => {
    const host = "5c1d8e22-4f6a-4b7c-9d0e-overview0001";
    for (const [event, file, i] of [["pre", "pre-read.json", 0], ["post", "post-read.json", 0]]) {
      const body = JSON.parse(fs.readFileSync(path.join(hooks, file), "utf8").replaceAll("/home/dev/proj", shopDir));
      body.session_id = host;
      body.tool_use_id = `toolu_e2e_ov_${i}`;
      const r = await rest(m, "/hook", {
        method: "POST",
        body,
        headers: { "X-Zorvane-Root": shopDir, "X-Zorvane-Event": event, "X-Zorvane-Agent-Type": "claude-code", "X-Zorvane-TS": String(Date.now() / 1000 - 30) },
      });
      assert(r.status === 200, `${file}: ${r.status} ${r.text}`);
    }
    const listed = (await rest(m, `/api/agents/sessions?root=${encodeURIComponent(shopDir)}`)).json;
    const mine = ((listed && (listed.sessions || listed)) || []).find((s) => (s.provider_session || "") === host);
    assert(mine, JSON.stringify(listed).slice(0, 400));
    const code = mine.id;

    const refusals = [
      ["/api/project/nope/overview", "POST", 405, "GET only"],
      ["/api/project/nope/overview", "GET", 404, "project not found"],
      ["/api/project/shop/overview?day=2026-3-5", "GET", 400, "day must be YYYY-MM-DD"],
      ["/api/project/shop/overview?day=2026-03-05&to=2026-03-04", "GET", 400, "to must be YYYY-MM-DD, not before day"],
      ["/api/project/shop/overview?to=today", "GET", 400, "to must be YYYY-MM-DD, not before day"],
      ["/api/project/shop/overview?node=sysx", "GET", 400, "unknown node"],
      ["/api/project/shop/overview?node=g:abc:1", "GET", 400, "bad tratto id"],
      ["/api/project/shop/overview?node=x::5", "GET", 400, "bad step id"],
    ];
    for (const [url, method, status, msg] of refusals) {
      const r = await rest(m, url, { method });
      assert(r.status === status && r.json && r.json.error === msg, `${method} ${url}: ${r.status} ${r.text}`);
    }
    const day = (await rest(m, "/api/project/shop/overview")).json;
    assert(day && day.node.kind === "day" && day.res === "min" && day.role === "personal" && Array.isArray(day.marks) && day.marks.length === 0, JSON.stringify(day).slice(0, 600));
    const d0 = day.day;
    const plus = (n) => {
      const [y, mo, dd] = d0.split("-").map(Number);
      const t = new Date(Date.UTC(y, mo - 1, dd + n));
      return t.toISOString().slice(0, 10);
    };
    const ten = (await rest(m, `/api/project/shop/overview?day=${d0}&to=${plus(10)}`)).json;
    assert(ten && ten.res === "hour" && ten.node.title === `${d0} → ${plus(7)}`, JSON.stringify(ten && ten.node).slice(0, 400));
    assert((day.children || []).some((c) => c.id === `s:${code}`), JSON.stringify(day.children).slice(0, 600));

    // The live planner's minute record of today is rebuilt every 20 s: wait
    // until the session's stretch counts its steps.
    const deadline = Date.now() + waitBound(60000);
    for (;;) {
      const s = (await rest(m, `/api/project/shop/overview?node=${encodeURIComponent("s:" + code)}`)).json;
      if (s && (s.children || []).some((c) => c.kind === "tratto" && c.has_children)) break;
      assert(Date.now() < deadline, `no stretch with steps: ${JSON.stringify(s).slice(0, 800)}`);
      await new Promise((r) => setTimeout(r, 1000));
    }

    try {
      for (const [width, height, label] of [[390, 844, "phone"], [1280, 800, "laptop"]]) {
        await page.setViewport({ width, height });
        await visit(page, "#/p/shop/overview", "overview");
        const row = `[data-node="s:${code}"] [data-action="open"]`;
        await page.waitForSelector(row, { timeout: waitBound(15000) });
        await settle(page);
        await shot(page, `en-overview-day-${label}`);
        await page.click(row);
        await page.waitForSelector('[data-kind="tratto"] [data-action="open"]', { timeout: waitBound(15000) });
        await page.click('[data-kind="tratto"] [data-action="open"]');
        await page.waitForSelector('[data-kind="step"] [data-action="open"]', { timeout: waitBound(15000) });
        await page.click('[data-kind="step"] [data-action="open"]');
        await page.waitForSelector('[data-kind="step"][data-selected="true"]', { timeout: waitBound(15000) });
        const crumbs = await page.$$eval('[data-section="path"] [data-crumb]', (es) => es.map((e) => e.getAttribute("data-crumb")));
        assert(crumbs.join(",") === "day,session,tratto,step", `${label}: ${crumbs.join(",")}`);
        await settle(page);
        await shot(page, `en-overview-step-${label}`);
        // Back up to the day through the first crumb.
        await page.click('[data-section="path"] [data-crumb="day"]');
        await page.waitForSelector(row, { timeout: waitBound(15000) });
      }
    } finally {
      await page.setViewport({ width: 1280, height: 860 });
    }
  });
}
