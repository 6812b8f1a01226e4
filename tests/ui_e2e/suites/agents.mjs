// The Agents page over the daemon's own registry: a host session made by an
// MCP call that names it (as the hook scripts do), shown by the codename the
// call gave, and a task made through the REST API show in their tables with
// their state; a task opens with its detail; finishing it from the page moves
// it out of the running list and the "all" filter shows it done. A session
// whose host transcript is the Claude Code fixture opens with its usage
// report (tokens by kind, cache share, cost, rebuilds, threads) at both
// widths, and the report's CSV downloads.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { waitBound } from "../../testing/bounds.mjs";

const transcripts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../fixtures/transcripts/claude-code");

export default async function agents(ctx) {
  const { m, page, check, assert, shot, rest, shopDir, fixtureRoot } = ctx;
  const visit = async () => {
    await page.evaluate((h) => {
      location.hash = h;
    }, "#/p/shop/agents");
    await page.waitForSelector('[data-page="agents"] [data-section="tasks"]', { timeout: waitBound(8000) });
  };

  await check("agents: sessions and tasks of the project, a task's detail, finish from the page", async () => {
    const call = await rest(m, "/mcp?profile=full", {
      method: "POST",
      body: {
        jsonrpc: "2.0",
        id: 1,
        method: "tools/call",
        params: { name: "tasks_get", arguments: { root: shopDir, zv_session: "ui-host-1", zv_agent: "claude-code" } },
      },
    });
    assert(call.status === 200, call.text);
    // A connection of its own (initialize, then a call under its session id).
    const init = await rest(m, "/mcp", {
      method: "POST",
      headers: { Accept: "application/json, text/event-stream" },
      body: { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "ui-e2e", version: "1" } } },
    });
    const sid = init.headers["mcp-session-id"];
    assert(init.status === 200 && sid, `${init.status} ${init.text}`);
    const named = await rest(m, "/mcp", {
      method: "POST",
      headers: { Accept: "application/json, text/event-stream", "Mcp-Session-Id": sid },
      body: { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "memory_get", arguments: { root: shopDir, agent: "otter_nu" } } },
    });
    assert(named.status === 200, named.text);
    const connected = rest(m, "/api/agents/sessions?project=shop").then((r) => r.json.sessions || []);
    const sessions = (await rest(m, "/api/agents/sessions?project=shop")).json;
    const host = (sessions.sessions || []).find((s) => s.source === "hook");
    assert(host && host.status === "active", JSON.stringify(sessions));
    const made = await rest(m, "/api/agents/tasks", {
      method: "POST",
      body: { project: "shop", started_by: "user", description: "tidy the checkout" },
    });
    assert(made.status === 200, made.text);
    const id = made.json.task.id;

    await visit();
    await page.waitForSelector(`[data-section="sessions"] [data-session="${host.id}"][data-status="active"]`, { timeout: waitBound(8000) });
    // An MCP connection's session is named by the codename its agent gave,
    // not by its number.
    const mcp = (await connected).find((s) => s.source === "mcp-connection" && s.declared === "otter_nu");
    assert(mcp, JSON.stringify(await connected));
    const shownName = await page.$eval(`[data-section="sessions"] [data-session="${mcp.id}"] .zv-agent-name`, (e) => e.textContent);
    assert(shownName === "otter_nu", shownName);
    await page.waitForSelector(`[data-section="tasks"] [data-task="${id}"][data-status="running"]`, { timeout: waitBound(8000) });
    await page.waitForSelector(`[data-section="tasks"] [data-task="t-${host.id}"]`, { timeout: waitBound(8000) });
    const cells = await page.$eval(`[data-task="${id}"]`, (r) => ({
      turns: r.querySelector('[data-field="turns"]').textContent,
      context: r.querySelector('[data-field="context"]').textContent,
      cache: r.querySelector('[data-field="cache"]').textContent,
      text: r.textContent,
    }));
    assert(cells.turns === "0" && cells.context === "0" && cells.cache.startsWith("0"), JSON.stringify(cells));
    assert(cells.text.includes("tidy the checkout"), cells.text);

    await page.click(`[data-task="${id}"] [data-action="open"]`);
    await page.waitForSelector(`[data-section="task"][data-task="${id}"] [data-field="no-turns"]`, { timeout: waitBound(8000) });
    await shot(page, "en-agents");

    await page.click(`[data-task="${id}"] [data-action="finish"]`);
    await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: waitBound(8000) }, `[data-section="tasks"] [data-task="${id}"]`);
    const after = (await rest(m, `/api/agents/tasks/${id}`)).json;
    assert(after.task.status === "done", JSON.stringify(after.task));
    await page.click('[data-section="tasks"] [data-filter="all"]');
    await page.waitForSelector(`[data-section="tasks"] [data-task="${id}"][data-status="done"]`, { timeout: waitBound(8000) });
    assert(!(await page.$(`[data-task="${id}"] [data-action="finish"]`)), "a done task offers finish");
  });

  await check("agents: a task's usage report from its transcript, at both widths, and its CSV", async () => {
    const dir = path.join(fixtureRoot, "ui-transcripts");
    fs.cpSync(transcripts, dir, { recursive: true });
    const hook = await rest(m, "/mcp?profile=full", {
      method: "POST",
      body: {
        jsonrpc: "2.0",
        id: 3,
        method: "tools/call",
        params: {
          name: "session_hook",
          arguments: { root: shopDir, event: "start", agent_type: "claude-code", hook: { session_id: "ui-host-report", transcript_path: path.join(dir, "conversation.jsonl") } },
        },
      },
    });
    assert(hook.status === 200, hook.text);
    const code = ((await rest(m, "/api/agents/sessions?project=shop")).json.sessions || []).find((s) => s.source === "hook" && s.id && s.task_id && hook.text.includes(s.id));
    assert(code, hook.text);
    const id = code.task_id;
    const rep = await rest(m, `/api/agents/tasks/${id}/report`);
    assert(rep.status === 200 && rep.json.report.turns > 0, rep.text);

    // Away and back, so the page asks its lists afresh.
    await page.evaluate(() => {
      location.hash = "#/p/shop";
    });
    await page.waitForFunction(() => !document.querySelector('[data-page="agents"]'), { timeout: waitBound(8000) });
    await visit();
    await page.waitForSelector(`[data-section="tasks"] [data-task="${id}"]`, { timeout: waitBound(8000) });
    await page.click(`[data-task="${id}"] [data-action="open"]`);
    const sel = `[data-section="usage-report"][data-task="${id}"]`;
    await page.waitForSelector(`${sel} [data-field="token-bar"] [data-kind="cache_read"]`, { timeout: waitBound(8000) });
    const shown = await page.$eval(sel, (e) => ({
      kinds: [...e.querySelectorAll("[data-kind]")].map((x) => x.dataset.kind),
      cost: e.querySelector('[data-field="cost"]').textContent,
      known: e.querySelector('[data-field="cost"]').dataset.known,
      restarts: e.querySelectorAll('[data-field="restarts"] li').length,
      threads: [...e.querySelectorAll("[data-thread]")].map((x) => x.dataset.thread),
    }));
    assert(shown.kinds.includes("output") && shown.kinds.includes("cache_write"), JSON.stringify(shown));
    assert(shown.cost.startsWith("$"), JSON.stringify(shown));
    // The fixture has a <synthetic> line, which has no price: partial.
    assert((shown.known === "0") === shown.cost.includes("partial"), JSON.stringify(shown));
    assert(shown.restarts === rep.json.report.restarts.length, JSON.stringify(shown));
    assert(shown.threads.includes("main") && shown.threads.includes("agent-abc") && shown.threads.includes("children"), JSON.stringify(shown));
    for (const [width, height, label] of [[1280, 800, "laptop"], [390, 844, "phone"]]) {
      await page.setViewport({ width, height });
      await page.waitForSelector(`${sel} [data-field="token-bar"]`, { visible: true, timeout: waitBound(8000) });
      const fits = await page.$eval(`${sel} [data-field="token-bar"]`, (b) => b.getBoundingClientRect().right <= window.innerWidth + 1);
      assert(fits, `the token bar overflows at ${label}`);
      await page.$eval(sel, (e) => e.scrollIntoView());
      await shot(page, `en-agents-report-${label}`);
    }
    await page.setViewport({ width: 1280, height: 800 });

    const href = await page.$eval(`${sel} [data-action="report-csv"]`, (a) => a.getAttribute("href"));
    const got = await page.evaluate(async (h) => {
      const r = await fetch(h);
      return { status: r.status, type: r.headers.get("content-type"), disp: r.headers.get("content-disposition"), text: await r.text() };
    }, href);
    assert(got.status === 200 && got.type === "text/csv; charset=utf-8", JSON.stringify(got));
    assert(got.disp === `attachment; filename="${id}.csv"`, got.disp);
    const lines = got.text.trimEnd().split("\n");
    assert(lines.length === 2 && lines[0].split(",").length === 24 && lines[1].startsWith(`${id},`), got.text);
    const all = await page.$eval('[data-action="reports-csv"]', (a) => a.getAttribute("href"));
    assert(all.includes("project=shop") && all.includes("format=csv"), all);
    const list = await page.evaluate(async (h) => (await fetch(h)).text(), all);
    assert(list.split("\n").some((l) => l.startsWith(`${id},`)), list);
  });
}
