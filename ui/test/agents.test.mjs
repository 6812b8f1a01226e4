// Units of the Agents page's pure parts: the short token form, the cache
// share, warm or cold prompt caches and the order of sessions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cacheShare, humanTokens, orderSessions, sessionName, timeOrNull, warmth } from "../src/pages/agentsdata.ts";

test("token counts in their short form and the cache share", () => {
  const cases = [
    [0, "0"], [999, "999"], [1000, "1.0k"], [123456, "123.5k"], [1000000, "1.0M"], [1000000000, "1.00B"],
  ];
  for (const [n, want] of cases) assert.equal(humanTokens(n), want, String(n));
  assert.equal(humanTokens(undefined), "0");
  assert.equal(cacheShare(undefined), 0);
  assert.equal(cacheShare({}), 0);
  assert.equal(cacheShare({ input: 100, cache_write: 200, cache_read: 700 }), 70);
  assert.equal(cacheShare({ input: 2, cache_read: 1 }), 33.3);
  assert.equal(cacheShare({ cache_write_1h: 1, cache_read: 3 }), 75);
});

test("a prompt cache is warm for 5 minutes after the last turn, 60 with the hour's cache", () => {
  const now = Date.parse("2026-01-01T12:00:00Z");
  const at = (min) => new Date(now - min * 60000).toISOString();
  assert.deepEqual(warmth({ id: "t", last_turn: "0001-01-01T00:00:00Z" }, now), { kind: "none" });
  assert.deepEqual(warmth({ id: "t" }, now), { kind: "none" });
  assert.deepEqual(warmth({ id: "t", last_turn: at(2) }, now), { kind: "warm", minutesLeft: 3 });
  assert.deepEqual(warmth({ id: "t", last_turn: at(5) }, now), { kind: "cold", idleMinutes: 5 });
  assert.deepEqual(warmth({ id: "t", last_turn: at(7) }, now), { kind: "cold", idleMinutes: 7 });
  assert.deepEqual(warmth({ id: "t", last_turn: at(7), ttl_1h: true }, now), { kind: "warm", minutesLeft: 53 });
  assert.equal(timeOrNull("0001-01-01T00:00:00Z"), null);
  assert.equal(timeOrNull("2026-01-01T12:00:00Z"), "2026-01-01T12:00:00Z");
});

test("sessions: parents first with their sub-agents; unknown parents and cycles at the top", () => {
  const rows = [
    { id: "c1", parent: "p" },
    { id: "p" },
    { id: "q", parent: "gone" },
    { id: "x", parent: "y" },
    { id: "y", parent: "x" },
    { id: "c2", parent: "p" },
  ];
  assert.deepEqual(
    orderSessions(rows).map(({ row, depth }) => `${row.id}:${depth}`),
    ["p:0", "c1:1", "c2:1", "q:0", "x:0", "y:0"],
  );
});

test("a session is named by the codename its agent gave, else its number, else its code", () => {
  const cases = [
    [{ id: "ag-1", name: "Agent 1", declared: "otter_nu" }, "otter_nu"],
    [{ id: "ag-1", name: "Agent 1", declared: "  " }, "Agent 1"],
    [{ id: "ag-1", name: "Agent 1" }, "Agent 1"],
    [{ id: "ag-1" }, "ag-1"],
  ];
  for (const [s, want] of cases) assert.equal(sessionName(s), want, JSON.stringify(s));
});

test("usage report: the stacked token bar's segments, signed comparisons and cost", async () => {
  const { tokenSegments, signedPct, usd, reportRoute } = await import("../src/pages/agentsreportdata.ts");
  assert.deepEqual(tokenSegments(undefined), []);
  assert.deepEqual(tokenSegments({ input: 0, output: 0 }), []);
  const segs = tokenSegments({ input: 100, cache_write: 100, cache_read: 800, output: 0 });
  assert.deepEqual(
    segs.map((s) => [s.kind, s.tokens, s.pct]),
    [["input", 100, 10], ["cache_write", 100, 10], ["cache_read", 800, 80]],
  );
  // Thirds: the shares still add up to 100, the last one takes the rounding.
  const thirds = tokenSegments({ input: 1, cache_read: 1, output: 1 });
  assert.deepEqual(thirds.map((s) => s.pct), [33.3, 33.3, 33.4]);
  assert.equal(Math.round(thirds.reduce((s, x) => s + x.pct, 0) * 10) / 10, 100);
  assert.equal(tokenSegments({ input: -5, output: 10 }).length, 1);
  assert.equal(signedPct(12.34), "+12.3%");
  assert.equal(signedPct(-3), "-3.0%");
  assert.equal(signedPct(0), "+0.0%");
  assert.equal(signedPct(undefined), "+0.0%");
  assert.equal(usd(0.001665), "$0.0017");
  assert.equal(usd(undefined), "$0.0000");
  assert.equal(reportRoute("t-a b"), "/api/agents/tasks/t-a%20b/report");
});
