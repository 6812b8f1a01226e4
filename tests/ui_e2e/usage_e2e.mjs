// Usage tracking over REST against the daemon binary, asked with curl: fixture
// logs of Claude Code (CLAUDE_CONFIG_DIR), Codex (CODEX_HOME) and Gemini CLI
// (HOME) in Europe/Rome, two registered projects
// and one folder of no project. The refresh reads them, the costs view puts
// every row where it belongs, yesterday's daily event is written once, the
// switch, the prices and the wipe answer as the dashboard relies on.
//   node usage_e2e.mjs <zorvane program>
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { startMachine } from "./machine.mjs";
import { checks, curlWith } from "./restcheck.mjs";

const [prog] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-usage-e2e-"));
const outer = path.join(tmp, "outer");
// The daemon keeps one project per folder tree (a project nested in another
// is refused at load), so the second project is a sibling; rows of a folder
// deep inside a project still go to it.
const inner = path.join(tmp, "inner");
const loose = path.join(tmp, "loose");
for (const d of [outer, inner, loose]) fs.mkdirSync(d, { recursive: true });
const home = path.join(tmp, "home");
const claude = path.join(tmp, "claude");
const codex = path.join(tmp, "codex");

const curl = curlWith(tmp);
const { check, finish } = checks();

const now = Date.now();
const today = new Date(now - 60_000);
const yesterday = new Date(now - 36 * 3600_000);
const day = (d) => new Intl.DateTimeFormat("en-CA", { timeZone: "Europe/Rome" }).format(d);

let n = 0;
const cc = (session, cwd, ts, input, output) =>
  JSON.stringify({
    type: "assistant",
    sessionId: session,
    cwd,
    timestamp: ts.toISOString(),
    requestId: `r${++n}`,
    message: { id: `m${n}`, model: "claude-sonnet-4-5", usage: { input_tokens: input, output_tokens: output } },
  }) + "\n";

const ccFile = path.join(claude, "projects", "p", "s.jsonl");
fs.mkdirSync(path.dirname(ccFile), { recursive: true });
fs.writeFileSync(
  ccFile,
  cc("s1", path.join(inner, "src"), today, 1000, 10) +
    cc("s2", path.join(outer, "a", "b"), today, 2000, 20) +
    cc("s3", loose, today, 4000, 40) +
    cc("s4", outer, yesterday, 500, 5),
);
// Codex: one rollout with rising totals in the inner project.
const cxDir = path.join(codex, "sessions", "2026", "12", "01");
fs.mkdirSync(cxDir, { recursive: true });
const cx = (ts, type, payload) => JSON.stringify({ timestamp: ts.toISOString(), type, payload }) + "\n";
fs.writeFileSync(
  path.join(cxDir, "rollout-2026-12-01T11-00-00-cx1.jsonl"),
  cx(today, "session_meta", { id: "cx1", cwd: inner }) +
    cx(today, "turn_context", { model: "gpt-5-codex", cwd: inner }) +
    cx(today, "event_msg", { type: "token_count", info: { total_token_usage: { input_tokens: 300, cached_input_tokens: 100, output_tokens: 30, reasoning_output_tokens: 3, total_tokens: 330 } } }),
);
// Gemini CLI: a session document under the hash of the outer folder.
const hash = crypto.createHash("sha256").update(outer).digest("hex");
const gmDir = path.join(home, ".gemini", "tmp", hash, "chats");
fs.mkdirSync(gmDir, { recursive: true });
fs.writeFileSync(
  path.join(gmDir, "session-2026-12-01T12-00-g1.json"),
  JSON.stringify({
    sessionId: "g1",
    startTime: today.toISOString(),
    messages: [{ type: "gemini", id: "a1", timestamp: today.toISOString(), model: "gemini-2.5-pro", tokens: { input: 70, output: 7, cached: 0 } }],
  }),
);

const projects = [
  { id: "outer", name: "Outer", path: outer },
  { id: "inner", name: "Inner", path: inner },
];
const m = await startMachine(prog, {
  projects,
  prefix: "zv-usage-",
  env: { HOME: home, CLAUDE_CONFIG_DIR: claude, CODEX_HOME: codex, TZ: "Europe/Rome" },
});

const input = (view, key) => (view.by_project.find((b) => b.key === key) || { tokens: { input: 0 } }).tokens.input;

try {
  await check("refresh reads the logs of the three tools", async () => {
    const r = curl(m, "/api/usage/refresh", { method: "POST" });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.ok, true, r.text);
    const run = r.json.run;
    assert.equal(run.files_read, 3, r.text);
    assert.equal(run.records, 6, r.text);
    assert.ok(run.days_rebuilt >= 3, r.text);
    assert.deepEqual(run.tools.map((t) => t.tool), ["claude_code", "codex", "gemini_cli", "cursor", "copilot"]);
    assert.deepEqual(run.tools.slice(0, 3).map((t) => t.files), [1, 1, 1]);
    // Nothing changed: nothing read again.
    const again = curl(m, "/api/usage/refresh", { method: "POST" });
    assert.equal(again.json.run.files_read, 0, again.text);
  });

  await check("the costs view puts each row into its project", async () => {
    const r = curl(m, `/api/usage?from=${day(today)}&to=${day(today)}`);
    assert.equal(r.status, 200, r.text);
    const v = r.json.view;
    // Inner: the Claude row below it and the Codex session (input without
    // its cached part); outer: its own row and the Gemini row by hash.
    assert.equal(input(v, "inner"), 1000 + 200, r.text);
    assert.equal(input(v, "outer"), 2000 + 70, r.text);
    assert.equal(input(v, ""), 4000, r.text);
    assert.equal(v.by_project.find((b) => b.key === "inner").label, "Inner");
    const own = curl(m, `/api/project/inner/usage?from=${day(today)}&to=${day(today)}`);
    assert.equal(own.json.view.totals.tokens.input, 1200, own.text);
    assert.equal(curl(m, "/api/project/nothing/usage").status, 404);
  });

  await check("yesterday's daily event is written once", async () => {
    const events = () => curl(m, "/api/project/outer/events?kind=usage&limit=50").json;
    const list = (j) => (Array.isArray(j) ? j : j.events || []);
    let evs = list(events());
    const mine = evs.filter((e) => e.object_id === day(yesterday));
    assert.equal(mine.length, 1, JSON.stringify(evs));
    const summary = mine[0].summary;
    assert.ok(summary.startsWith(`AI usage ${day(yesterday)}: 505 tokens, 1 session(s) — Claude Code`), summary);
    fs.appendFileSync(ccFile, cc("s5", outer, yesterday, 9000, 9));
    assert.equal(curl(m, "/api/usage/refresh", { method: "POST" }).json.run.records, 1);
    evs = list(events()).filter((e) => e.object_id === day(yesterday));
    assert.equal(evs.length, 1);
    assert.equal(evs[0].summary, summary);
  });

  await check("insights, pattern and limits over the fixture logs", async () => {
    // Codex reports its windows; the primary one is full: a limit event.
    const resets = Math.floor(now / 1000) + 3600;
    fs.appendFileSync(
      path.join(cxDir, "rollout-2026-12-01T11-00-00-cx1.jsonl"),
      cx(new Date(now - 30_000), "event_msg", {
        type: "token_count",
        info: { total_token_usage: { input_tokens: 400, cached_input_tokens: 100, output_tokens: 40, total_tokens: 440 } },
        rate_limits: { primary: { used_percent: 100, window_minutes: 300, resets_at: resets }, secondary: { used_percent: 12.5, window_minutes: 10080, resets_at: 0 } },
      }),
    );
    let r = curl(m, "/api/usage/refresh", { method: "POST" });
    assert.equal(r.json.run.records, 2, r.text);

    r = curl(m, "/api/usage/pattern?days=7");
    assert.equal(r.status, 200, r.text);
    const p = r.json;
    const cxw = p.windows.codex;
    assert.ok(cxw, r.text);
    assert.equal(cxw.primary.used_percent, 100);
    assert.ok(cxw.primary.resets_at, r.text);
    assert.equal(cxw.secondary.used_percent, 12.5);
    assert.equal(cxw.secondary.resets_at, undefined);
    assert.ok(p.blocks.some((b) => b.tool === "codex" && b.kind === "five_hour" && b.window_min === 300), r.text);
    for (const tool of ["claude_code", "codex", "gemini_cli"]) assert.equal(p.heat[tool].length, 7, tool);
    const heatSum = (t) => p.heat[t].flat().reduce((a, b) => a + b, 0);
    const hourSum = (t) => Object.values(p.hours).flat().reduce((a, h) => a + (h.tools[t] ? h.tools[t].tokens : 0), 0);
    for (const tool of Object.keys(p.heat)) assert.equal(heatSum(tool), hourSum(tool), tool);
    // The inner project only: its Claude Code row and its Codex session.
    const inner = curl(m, "/api/usage/pattern?days=7&project=inner").json;
    assert.deepEqual(Object.keys(inner.heat).sort(), ["claude_code", "codex"]);

    r = curl(m, "/api/usage/limits?days=7");
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.total, 1, r.text);
    assert.equal(r.json.by_kind.five_hour, 1, r.text);
    assert.equal(r.json.hits[0].project_id, "inner", r.text);
    assert.equal(r.json.hits[0].project, "Inner", r.text);

    r = curl(m, "/api/usage/insights?days=7");
    assert.equal(r.status, 200, r.text);
    assert.ok(r.json.facts_since, r.text);
    const ids = r.json.sessions.map((x) => x.session).sort();
    for (const s of ["s1", "s2", "s3", "s4", "cx1", "g1"]) assert.ok(ids.includes(s), `${s} in ${ids}`);
    assert.equal(r.json.sessions.find((x) => x.session === "s1").project, "Inner");
    assert.equal(curl(m, "/api/usage/insights?days=0").status, 400);
  });

  await check("prices, the switch and the wipe", async () => {
    let r = curl(m, "/api/usage/prices", { method: "POST", body: { model: "Vendor/Model-X-20250101", input: 1, output: 2 } });
    assert.equal(r.status, 200, r.text);
    assert.ok(r.json.prices.some((p) => p.model === "model-x" && p.custom), r.text);
    r = curl(m, "/api/usage/prices", { method: "POST", body: { model: "x", input: 10000.01 } });
    assert.equal(r.status, 400);
    assert.equal(r.json.error, "prices are USD per million tokens, 0..10000");
    r = curl(m, "/api/usage/settings", { method: "POST", body: {} });
    assert.equal(r.status, 400);
    r = curl(m, "/api/usage", { method: "DELETE" });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.retracted, 0);
    assert.ok(r.json.removed >= 3, r.text);
    assert.equal(r.json.settings.enabled, false);
    r = curl(m, "/api/usage?days=7");
    assert.equal(r.json.view.totals.total_tokens, 0, r.text);
    r = curl(m, "/api/usage/refresh", { method: "POST" });
    assert.equal(r.json.run.disabled, true, r.text);
    // The price rows stay.
    assert.ok(curl(m, "/api/usage/prices").json.prices.some((p) => p.model === "model-x"));
  });
} finally {
  await m.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
finish();
