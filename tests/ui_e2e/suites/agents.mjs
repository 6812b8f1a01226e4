// The Agents page over the daemon's own registry: a host session made by an
// MCP call that names it (as the hook scripts do), shown by the codename the
// call gave, and a task made through the REST API show in their tables with
// their state; a task opens with its detail; finishing it from the page moves
// it out of the running list and the "all" filter shows it done. A session
// whose host transcript is the Claude Code fixture opens with its usage
// report (tokens by kind, cache share, cost, rebuilds, threads) at both
// widths, and the report's CSV downloads.
//
// The conversations, with the stand-in agent program of the runner's tests
// (src/orch/testing/fakeagent.py) installed as Claude Code where the program
// lookup finds it (~/.local/bin of the daemon's person): a conversation started
// from the form in "ask" mode streams its turn, its permission request is
// allowed from the page, a second prompt is sent once the first turn ended, the
// window view shows the tab with its turns and its sub-agent bar, and it is
// stopped; a session's detail ticks its task's checklist; the page is drawn in
// the six languages without a missing text, at a phone's and a laptop's width.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { rest, startMachine } from "../machine.mjs";
import { waitBound } from "../../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const transcripts = path.resolve(here, "../../fixtures/transcripts/claude-code");
const fakeAgent = path.join(here, "..", "..", "..", "src", "orch", "testing", "fakeagent.py");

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
    // Clicked on the element itself: the sessions list above redraws on its
    // own poll and may move the tabs between finding them and a click by
    // position.
    await page.$eval('[data-section="tasks"] [data-filter="all"]', (b) => b.click());
    await page.waitForSelector('[data-section="tasks"] [data-filter="all"][aria-pressed="true"]', { timeout: waitBound(8000) });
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
  await conversations(ctx, visit);
}

async function conversations(ctx, visit) {
  const { m, page, browser, watch, check, assert, shot, settle } = ctx;
  const binDir = path.join(m.env.HOME, ".local", "bin");
  const state = path.join(m.work, "orch-agent");
  const script = path.join(state, "script.json");
  fs.mkdirSync(binDir, { recursive: true });
  fs.mkdirSync(state, { recursive: true });
  // The stand-in reads its script and state folder from the environment the
  // daemon does not have: a wrapper named claude sets them and runs it.
  const wrapper = path.join(binDir, "claude");
  fs.writeFileSync(
    wrapper,
    `#!/usr/bin/env python3
import os
os.environ["FAKE_AGENT_DIR"] = ${JSON.stringify(state)}
os.environ["FAKE_AGENT_SCRIPT"] = ${JSON.stringify(script)}
src = ${JSON.stringify(fakeAgent)}
exec(compile(open(src).read(), src, "exec"), {"__name__": "__main__"})
`,
    { mode: 0o755 },
  );
  const print = (line) => ({ do: "print", line });
  fs.writeFileSync(
    script,
    JSON.stringify({
      turns: [
        [
          print({ type: "system", subtype: "init", session_id: "ui-orch-1", model: "opus-x" }),
          print({ type: "assistant", message: { content: [{ type: "text", text: "Hello from the stand-in" }] } }),
          print({ type: "assistant", message: { content: [{ type: "tool_use", id: "tu-scan", name: "Agent", input: { description: "scan the tree", subagent_type: "Explore" } }] } }),
          { do: "perm", id: "r-ls", tool: "Bash", input: { command: "ls" }, desc: "list files" },
          print({ type: "user", message: { content: [{ type: "tool_result", tool_use_id: "tu-scan", content: "three files" }] } }),
          print({ type: "result", result: "first done", total_cost_usd: 0.01 }),
        ],
        [print({ type: "result", result: "second done", total_cost_usd: 0.02 })],
      ],
    }),
  );
  const calls = (kind) =>
    fs.existsSync(path.join(state, "calls.jsonl"))
      ? fs
          .readFileSync(path.join(state, "calls.jsonl"), "utf8")
          .split("\n")
          .filter(Boolean)
          .map((l) => JSON.parse(l))
          .filter((c) => c.kind === kind)
      : [];
  const sel = (s) => `[data-section="orch"] ${s}`;
  const wait = (s) => page.waitForSelector(sel(s), { timeout: waitBound(15000) });

  try {
    await check("agents: a Claude Code conversation started, answered, prompted again and stopped from the page", async () => {
      await page.setViewport({ width: 1280, height: 800 });
      await visit();
      await wait('[data-action="new"]');
      await page.click(sel('[data-action="new"]'));
      await wait('[data-form="start"] select[name="provider"] option[value="claude-code"]');
      await page.select(sel('[data-form="start"] select[name="perm"]'), "ask");
      await page.type(sel('[data-form="start"] input[name="name"]'), "ui run");
      await page.type(sel('[data-form="start"] textarea[name="prompt"]'), "look around");
      await page.click(sel('[data-action="start"]'));
      const conv = await wait('[data-field="conversation"]');
      const id = await conv.evaluate((e) => e.dataset.orch);
      await page.waitForFunction(
        (s) => (document.querySelector(s)?.textContent || "").includes("Hello from the stand-in"),
        { timeout: waitBound(15000) },
        sel('[data-field="stream"]'),
      );
      await wait('[data-perm="r-ls"]');
      await page.type(sel('[data-perm="r-ls"] input[name="why"]'), "just a listing");
      await shot(page, "en-agents-perm");
      await page.click(sel('[data-perm="r-ls"] [data-action="allow"]'));
      await wait('[data-field="stream"] [data-k="end"]');
      const answers = calls("answer");
      assert(answers.length === 1 && answers[0].line.response.response.behavior === "allow", JSON.stringify(answers));
      await page.type(sel('textarea[name="send"]'), "and now the second");
      await page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, { timeout: waitBound(15000) }, sel('[data-action="send"]'));
      await page.click(sel('[data-action="send"]'));
      await page.waitForFunction((s) => document.querySelectorAll(s).length === 2, { timeout: waitBound(15000) }, sel('[data-field="stream"] [data-k="end"]'));
      const inputs = calls("input").filter((c) => c.line.type === "user");
      assert(inputs.length === 2 && inputs[1].line.message.content === "and now the second", JSON.stringify(inputs));

      // The window view: the tab, its two turns and its sub-agent's bar.
      await wait(`[data-tab="${id}"] [data-field="turns"] [data-turn="2"][data-status="done"]`);
      await wait(`[data-tab="${id}"] [data-field="graph"] [data-agent="b:tu-scan"]`);
      const view = (await rest(m, "/api/project/shop/orch/view")).json;
      const tab = view.tabs.find((x) => x.id === id);
      assert(tab && tab.kind === "page" && tab.name === "ui run" && tab.turns.length === 2, JSON.stringify(view.tabs));
      assert(tab.agents.length === 1 && tab.agents[0].name === "scan the tree" && tab.agents[0].lane === 1, JSON.stringify(tab.agents));
      const ev = (await rest(m, `/api/project/shop/orch/${id}/events?branch=tu-scan`)).json;
      assert(ev.events.map((e) => e.k).join(",") === "tool,result", JSON.stringify(ev.events));
      await settle(page);
      await shot(page, "en-agents-conversation");

      await page.click(sel('[data-action="stop"]'));
      await wait('[data-field="conversation"][data-status="stopped"]');
      const stopped = (await rest(m, `/api/project/shop/orch/${id}/events?after=999999`)).json;
      assert(stopped.status === "stopped" && stopped.events.length === 0 && stopped.last === 999999, JSON.stringify(stopped));
      // Acting needs the browser session: the same request from a local
      // program without it.
      const bare = await rest(m, `/api/project/shop/orch/${id}/stop`, { method: "POST", body: {} });
      assert(bare.status === 403 && bare.json.error === "the Agents page acts only from the person's own browser session", `${bare.status} ${bare.text}`);
    });

    await check("agents: a session's detail ticks its task's checklist", async () => {
      // Tasks need a person: a machine of the test-only program with one
      // signed in.
      const program = path.join(path.dirname(m.program), "zorvane_testbuild");
      assert(fs.existsSync(program), `the test-only program is missing: ${program}`);
      const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ui-agents-"));
      const solo = path.join(tmp, "solo");
      fs.mkdirSync(solo);
      fs.writeFileSync(path.join(solo, "main.py"), "def main():\n    return 1\n");
      const m2 = await startMachine(program, { prefix: "zv-ui-agents-m-", projects: [{ id: "solo", name: "solo", path: solo }], env: { ZVTEST_SIGNED_IN: "own@x.io" } });
      const bctx = await browser.createBrowserContext();
      try {
        const tool = async (id, name, args) => {
          const r = await rest(m2, "/mcp?profile=full", {
            method: "POST",
            body: { jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: { root: solo, zv_session: "ui-orch-hook", zv_agent: "claude-code", ...args } } },
          });
          assert(r.status === 200 && r.json.result && !r.json.result.isError, `${name}: ${r.text}`);
          return r.json.result.content.map((c) => c.text || "").join("");
        };
        await tool(1, "tasks_get", {});
        const sessions = (await rest(m2, "/api/agents/sessions?project=solo")).json.sessions || [];
        const host = sessions.find((x) => x.provider_session === "ui-orch-hook");
        assert(host, JSON.stringify(sessions));
        // The session makes its own task with a checklist and takes it.
        const madeText = await tool(2, "task_create", { title: "Check the checkout", checklist: ["read the form", "fix the total"], agent: host.id });
        const key = (madeText.match(/\b([A-Z][A-Z0-9]*-\d+)\b/) || [])[1];
        assert(key, madeText);
        const tookText = await tool(3, "task_take", { task: key, agent: host.id });
        const detail = (await rest(m2, `/api/project/solo/orch/agent?session=${host.id}`)).json;
        assert(detail.ok && detail.task && detail.task.key === key && detail.task.checklist.length === 2, `${madeText} | ${tookText} | ${JSON.stringify(detail)}`);
        const task = detail.task;

        const p2 = await watch(await bctx.newPage(), "agents");
        await p2.setViewport({ width: 1280, height: 800 });
        await p2.goto(await m2.signinLink(), { waitUntil: "load" });
        await p2.waitForSelector(".zv-shell", { timeout: waitBound(10000) });
        await p2.goto(`${new URL(p2.url()).origin}/?load=${Date.now()}#/p/solo/agents`, { waitUntil: "load" });
        const tabSel = `[data-section="orch"] [role="tab"][data-tab="${host.id}"]`;
        await p2.waitForSelector(tabSel, { timeout: waitBound(15000) });
        await p2.click(tabSel);
        await p2.click(`[data-section="orch"] [data-field="tab"][data-tab="${host.id}"] [data-action="detail"]`);
        const item = `[data-section="orch"] [data-field="detail"] [data-task="${task.id}"] [data-item="1"]`;
        await p2.waitForSelector(`${item} input`, { timeout: waitBound(8000) });
        await p2.click(`${item} input`);
        await p2.waitForSelector(`${item}[data-done="yes"]`, { timeout: waitBound(8000) });
        const after = (await rest(m2, `/api/project/solo/orch/agent?session=${host.id}`)).json;
        assert(after.task.checklist[1].done === true && after.task.checklist[0].done === false, JSON.stringify(after.task));
        const evs = (await rest(m2, "/api/project/solo/events?kind=task&limit=50")).json;
        const rows = Array.isArray(evs) ? evs : evs.events || [];
        assert(rows.some((e) => e.summary === `${key}: ticked «fix the total» (Agents page)`), JSON.stringify(rows));
        await settle(p2);
        await shot(p2, "en-agents-detail");
      } finally {
        await bctx.close();
        await m2.stop();
        fs.rmSync(tmp, { recursive: true, force: true });
      }
    });

    await check("agents: the conversations in six languages, at a phone's and a laptop's width", async () => {
      try {
        for (const lang of ["en", "de", "es", "fr", "it", "pt"]) {
          const r = await rest(m, "/api/ui-lang", { method: "POST", body: { lang } });
          assert(r.status === 200, r.text);
          await page.reload({ waitUntil: "load" });
          await page.waitForFunction((l) => document.documentElement.lang === l, { timeout: waitBound(8000) }, lang);
          for (const [width, height, label] of [
            [390, 844, "phone"],
            [1280, 800, "laptop"],
          ]) {
            await page.setViewport({ width, height });
            await visit();
            await wait('[data-field="summary"]');
            // Clicked in the document: at a phone's width the button may lie
            // under the page's edge.
            const first = await page.$eval(sel('[role="tab"]'), (e) => {
              if (e.getAttribute("aria-selected") !== "true") e.click();
              return e.dataset.tab;
            });
            await wait(`[data-field="tab"][data-tab="${first}"] [data-field="graph"]`);
            await page.$eval(sel('[data-action="new"]'), (e) => e.click());
            await wait('[data-form="start"]');
            await settle(page);
            const raw = await page.evaluate(() => {
              const out = [];
              const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
              for (let n = w.nextNode(); n; n = w.nextNode()) {
                const s = n.textContent.trim();
                if (/^[a-z]+\.[a-z_]+(\.[a-z_]+)*$/.test(s)) out.push(s);
              }
              for (const o of document.querySelectorAll("[placeholder]")) if (/^[a-z]+\.[a-z_]+$/.test(o.getAttribute("placeholder"))) out.push(o.getAttribute("placeholder"));
              return out;
            });
            assert(raw.length === 0, `${lang} ${label}: texts without a pack entry: ${raw.join(", ")}`);
            const sideways = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
            assert(sideways, `${lang} ${label}: the page scrolls sideways`);
            if (lang === "en" || lang === "de") await shot(page, `${lang}-agents-orch-${label}`);
            await page.$eval(sel('[data-action="new"]'), (e) => e.click());
          }
        }
      } finally {
        // The next suites read English on the main page.
        await rest(m, "/api/ui-lang", { method: "POST", body: { lang: "en" } });
        await page.setViewport({ width: 1280, height: 860 });
        await page.reload({ waitUntil: "load" });
        await page.waitForFunction(() => document.documentElement.lang === "en", { timeout: waitBound(8000) });
      }
    });
  } finally {
    fs.rmSync(wrapper, { force: true });
  }
}
