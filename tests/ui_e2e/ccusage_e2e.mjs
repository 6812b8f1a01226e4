// The daemon's token totals against the npm package ccusage (ccusage@18.0.11
// and @ccusage/codex@18.0.11, pinned in tests/npm) on the same generated
// logs, day by day in Europe/Rome. The fixture keeps to the lines both read
// alike: Claude Code "assistant" lines, each answer on one line of one file
// with its own message id and request id; Codex one rollout per session with
// rising total_token_usage and no last_token_usage. Its timestamps cross local
// midnight and the end of daylight saving time (2026-10-25).
//   node ccusage_e2e.mjs <zorvane program>
// Exit 77 when the pinned packages are missing outside CI.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { startMachine } from "./machine.mjs";
import { checks, curlWith } from "./restcheck.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.join(here, "..", "npm", "node_modules", ".bin");
const [prog] = process.argv.slice(2);
for (const tool of ["ccusage", "ccusage-codex"])
  if (!fs.existsSync(path.join(bin, tool))) {
    console.log(`${tool} is missing: run scripts/setup`);
    process.exit(process.env.CI === "true" || process.env.ZV_TEST_REQUIRE ? 1 : 77);
  }

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-ccusage-"));
const claude = path.join(tmp, "claude");
const codex = path.join(tmp, "codex");
const emptyHome = path.join(tmp, "empty-home");
const home = path.join(tmp, "home");
for (const d of [emptyHome, home]) fs.mkdirSync(d, { recursive: true });

// A small deterministic generator (no Math.random).
let seed = 97;
const next = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};

// Instants around the DST end (01:00 UTC is 03:00 CEST → 02:00 CET) and
// around local midnight of other days.
const instants = [];
for (const base of ["2026-10-24T21:30:00Z", "2026-10-24T22:30:00Z", "2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z", "2026-10-25T22:59:00Z", "2026-10-25T23:01:00Z", "2026-11-30T22:50:00Z", "2026-11-30T23:10:00Z"])
  for (let k = 0; k < 4; k++) instants.push(new Date(Date.parse(base) + k * 7 * 60_000));

const models = ["claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5"];
let id = 0;
for (let f = 0; f < 6; f++) {
  const file = path.join(claude, "projects", `-w-p${f % 2}`, `session-${f}.jsonl`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  let text = "";
  for (const ts of instants) {
    if (next(3) === 0) continue;
    id++;
    const usage = {
      input_tokens: 10 + next(5000),
      output_tokens: 1 + next(900),
      cache_creation_input_tokens: next(4) === 0 ? 0 : next(20000),
      cache_read_input_tokens: next(60000),
    };
    text +=
      JSON.stringify({
        type: "assistant",
        sessionId: `cc-${f}`,
        cwd: `/w/p${f % 2}`,
        timestamp: new Date(ts.getTime() + f * 1000).toISOString(),
        requestId: `req_${id}`,
        message: { id: `msg_${id}`, type: "message", role: "assistant", model: models[(f + id) % 3], usage },
      }) + "\n";
  }
  fs.writeFileSync(file, text);
}
for (let s = 0; s < 4; s++) {
  const start = instants[s * 6];
  const dir = path.join(codex, "sessions", "2026", "10", "25");
  fs.mkdirSync(dir, { recursive: true });
  const total = { input_tokens: 0, cached_input_tokens: 0, output_tokens: 0, reasoning_output_tokens: 0, total_tokens: 0 };
  const line = (ts, type, payload) => JSON.stringify({ timestamp: ts.toISOString(), type, payload }) + "\n";
  let text = line(start, "session_meta", { id: `cx-${s}`, cwd: `/w/p${s % 2}` }) + line(start, "turn_context", { model: "gpt-5-codex", cwd: `/w/p${s % 2}` });
  for (let k = 0; k < 8; k++) {
    const ts = instants[(s * 6 + k) % instants.length];
    const cached = next(3000);
    total.input_tokens += cached + 100 + next(4000);
    total.cached_input_tokens += cached;
    total.output_tokens += 5 + next(700);
    total.reasoning_output_tokens += next(200);
    total.total_tokens = total.input_tokens + total.output_tokens;
    text += line(ts, "event_msg", { type: "token_count", info: { total_token_usage: { ...total } } });
  }
  fs.writeFileSync(path.join(dir, `rollout-2026-10-25T00-00-00-cx-${s}.jsonl`), text);
}

const days = [...new Set(instants.flatMap((d) => [0, 1000, 2000, 3000, 4000, 5000].map((ms) => new Date(d.getTime() + ms))).map((d) => new Intl.DateTimeFormat("en-CA", { timeZone: "Europe/Rome" }).format(d)))].sort();

const curl = curlWith(tmp);
const { check, finish } = checks();
const m = await startMachine(prog, {
  prefix: "zv-ccusage-m-",
  env: { HOME: home, CLAUDE_CONFIG_DIR: claude, CODEX_HOME: codex, TZ: "Europe/Rome" },
});
const run = (tool, args, env) =>
  JSON.parse(execFileSync(path.join(bin, tool), args, { env: { ...process.env, ...env }, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }));

try {
  const r = curl(m, "/api/usage/refresh", { method: "POST" });
  assert.equal(r.json && r.json.ok, true, r.text);
  for (const day of days) {
    await check(`ccusage and ccusage-codex agree on ${day}`, async () => {
      const ours = curl(m, `/api/usage?from=${day}&to=${day}`).json.view.by_model;
      const get = (key) => ours.find((b) => b.key === key);
      const cc = run("ccusage", ["daily", "--json", "--offline", "--timezone", "Europe/Rome", "--since", day.replaceAll("-", ""), "--until", day.replaceAll("-", "")], {
        CLAUDE_CONFIG_DIR: claude,
        HOME: emptyHome,
      });
      let compared = 0;
      for (const d of cc.daily || [])
        for (const b of d.modelBreakdowns || []) {
          const o = get(`claude_code|${b.modelName}`);
          assert.ok(o, `${day}: no claude_code|${b.modelName} among ${ours.map((x) => x.key)}`);
          assert.equal(o.tokens.input, b.inputTokens, `${day} ${b.modelName} input`);
          assert.equal(o.tokens.output, b.outputTokens, `${day} ${b.modelName} output`);
          assert.equal(o.tokens.cache_write + (o.tokens.cache_write_1h || 0), b.cacheCreationTokens, `${day} ${b.modelName} cache write`);
          assert.equal(o.tokens.cache_read, b.cacheReadTokens, `${day} ${b.modelName} cache read`);
          compared++;
        }
      const cx = run("ccusage-codex", ["daily", "--json", "--offline", "--timezone", "Europe/Rome", "--since", day, "--until", day], { CODEX_HOME: codex, HOME: emptyHome });
      for (const d of cx.daily || [])
        for (const [name, v] of Object.entries(d.models || {})) {
          const o = get(`codex|${name}`);
          assert.ok(o, `${day}: no codex|${name}`);
          assert.equal(o.tokens.input + o.tokens.cache_read, v.inputTokens, `${day} ${name} input`);
          assert.equal(o.tokens.cache_read, v.cachedInputTokens, `${day} ${name} cached`);
          assert.equal(o.tokens.output, v.outputTokens, `${day} ${name} output`);
          assert.equal(o.tokens.reasoning || 0, v.reasoningOutputTokens, `${day} ${name} reasoning`);
          compared++;
        }
      // Every model of ours on the day was compared, and there were some.
      assert.ok(compared > 0, `${day}: nothing compared`);
      assert.equal(compared, ours.length, `${day}: ${ours.map((x) => x.key)}`);
    });
  }
} finally {
  await m.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
finish();
