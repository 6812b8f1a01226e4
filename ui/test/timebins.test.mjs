import { test } from "node:test";
import assert from "node:assert/strict";
import { binEvents, binStart, nextStart } from "../src/core/timebins.ts";

const at = (s) => new Date(s).getTime(); // local time

test("hour, day and week bins in local time", () => {
  assert.equal(binStart(at("2026-03-04T10:59:59"), "hour"), at("2026-03-04T10:00:00"));
  assert.equal(binStart(at("2026-03-04T23:10:00"), "day"), at("2026-03-04T00:00:00"));
  // 4 March 2026 is a Wednesday: its week starts on Monday 2 March.
  assert.equal(binStart(at("2026-03-04T12:00:00"), "week"), at("2026-03-02T00:00:00"));
  assert.equal(binStart(at("2026-03-08T23:00:00"), "week"), at("2026-03-02T00:00:00"));
  assert.equal(nextStart(at("2026-03-02T00:00:00"), "week"), at("2026-03-09T00:00:00"));
});

test("events counted per bin and kind, empty bins kept, outside left out", () => {
  const from = at("2026-03-04T00:00:00");
  const to = at("2026-03-07T00:00:00");
  const events = [
    { time: at("2026-03-04T01:00:00"), kind: "memory" },
    { time: at("2026-03-04T22:00:00"), kind: "claim" },
    { time: at("2026-03-04T23:00:00"), kind: "memory" },
    { time: at("2026-03-06T12:00:00"), kind: "memory" },
    { time: at("2026-03-07T00:00:00"), kind: "memory" }, // the end is exclusive
    { time: at("2026-03-03T23:59:59"), kind: "memory" },
  ];
  const bins = binEvents(events, from, to, "day");
  assert.deepEqual(
    bins.map((b) => [b.total, b.kinds]),
    [
      [3, { memory: 2, claim: 1 }],
      [0, {}],
      [1, { memory: 1 }],
    ],
  );
  assert.equal(bins[0].end, bins[1].start);
});

test("a custom step counts from the range's start", () => {
  const bins = binEvents(
    [{ time: 1000, kind: "a" }, { time: 1999, kind: "a" }, { time: 2000, kind: "b" }],
    1000,
    3500,
    1000,
  );
  assert.deepEqual(bins.map((b) => [b.start, b.total]), [[1000, 2], [2000, 1], [3000, 0]]);
  assert.deepEqual(binEvents([], 5, 5, "day"), []);
  assert.throws(() => binEvents([], 0, 10, 0));
});
