// Units of the Agents page's conversations: the windows asked for, where a
// moment falls on a tab's axis, how polled events join the shown ones and
// when the send box waits.
import { test } from "node:test";
import assert from "node:assert/strict";
import { answering, axisAt, barSpan, laneCount, mergeEvents, setTime, tabAxis, windowQuery } from "../src/pages/agentsorchdata.ts";

test("windows: today leaves the bounds to the daemon, the others end at the next minute", () => {
  const now = Date.parse("2026-03-02T10:00:30Z");
  assert.deepEqual(windowQuery("today", now), {});
  const day = windowQuery("day", now);
  assert.equal(day.to, Date.parse("2026-03-02T10:01:00Z"));
  assert.equal(day.to - day.from, 86400000);
  const week = windowQuery("week", now);
  assert.equal(week.to - week.from, 7 * 86400000);
  assert.ok(week.to - week.from <= 691200000, "within the daemon's longest window");
});

test("axis positions stay inside the window; a running bar reaches now", () => {
  const from = "2026-03-02T00:00:00Z";
  const to = "2026-03-03T00:00:00Z";
  assert.equal(axisAt(from, to, "2026-03-02T12:00:00Z"), 0.5);
  assert.equal(axisAt(from, to, "2026-03-01T12:00:00Z"), 0);
  assert.equal(axisAt(from, to, "2026-03-04T12:00:00Z"), 1);
  assert.equal(axisAt(from, to, undefined), 0);
  assert.equal(axisAt(to, from, "2026-03-02T12:00:00Z"), 0);
  const v = { from, to, now: "2026-03-02T18:00:00Z" };
  assert.deepEqual(barSpan(v, "2026-03-02T06:00:00Z", undefined, true), { left: 0.25, width: 0.5 });
  assert.deepEqual(barSpan(v, "2026-03-02T06:00:00Z", "2026-03-02T12:00:00Z", false), { left: 0.25, width: 0.25 });
  assert.deepEqual(barSpan(v, "2026-03-02T06:00:00Z", "0001-01-01T00:00:00Z", false), { left: 0.25, width: 0.5 });
  assert.equal(setTime("0001-01-01T00:00:00Z"), undefined);
  assert.equal(laneCount({ agents: [] }), 1);
  assert.equal(laneCount({ agents: [{ lane: 1 }, { lane: 3 }] }), 4);
});

test("polled events join in order, each number once, newest kept", () => {
  const ev = (seq) => ({ seq, ts: "", k: "text" });
  const shown = [ev(1), ev(2)];
  assert.equal(mergeEvents(shown, []), shown);
  assert.deepEqual(mergeEvents(shown, [ev(2), ev(4), ev(3)]).map((e) => e.seq), [1, 2, 3, 4]);
  assert.deepEqual(mergeEvents([ev(1), ev(2), ev(3)], [ev(4)], 2).map((e) => e.seq), [3, 4]);
  for (const [s, busy] of [["running", true], ["waiting", true], ["idle", false], ["stopped", false], ["error", false]])
    assert.equal(answering(s), busy, s);
});

test("a tab's graph spans the tab and its agents, at least a minute, inside the window", () => {
  const v = { from: "2026-03-02T00:00:00Z", to: "2026-03-03T00:00:00Z", now: "2026-03-02T12:00:00Z" };
  const tab = (over) => ({ started: "2026-03-02T10:00:00Z", last_at: "2026-03-02T10:00:10Z", status: "idle", agents: [], points: [], ...over });
  const short = tabAxis(v, tab({}));
  assert.equal(short.from, "2026-03-02T10:00:00.000Z");
  assert.equal(Date.parse(short.to) - Date.parse(short.from), 62400); // a minute and room
  const long = tabAxis(v, tab({ agents: [{ at: "2026-03-02T10:30:00Z", status: "running" }] }));
  assert.ok(Date.parse(long.to) > Date.parse("2026-03-02T12:00:00Z"), long.to);
  const early = tabAxis(v, tab({ started: "2026-03-01T20:00:00Z", last_at: "2026-03-02T23:59:00Z" }));
  assert.equal(early.from, "2026-03-02T00:00:00.000Z");
  assert.equal(early.to, "2026-03-03T00:00:00.000Z");
});
