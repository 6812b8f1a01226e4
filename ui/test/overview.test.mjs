// Units of the overview chart's geometry: spans clipped to the window, marks
// inside it only, the window's last day by the calendar and the axis ticks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { lastDay, markAt, spanOf, ticks } from "../src/pages/overview/geometry.ts";

const S = "2026-03-05T00:00:00Z";
const E = "2026-03-06T00:00:00Z";

test("spans lie on the row in percent, clipped to the window", () => {
  assert.deepEqual(spanOf("2026-03-05T06:00:00Z", "2026-03-05T12:00:00Z", S, E), { left: 25, width: 25 });
  assert.deepEqual(spanOf("2026-03-04T18:00:00Z", "2026-03-05T06:00:00Z", S, E), { left: 0, width: 25 });
  assert.deepEqual(spanOf("2026-03-05T18:00:00Z", "2026-03-06T06:00:00Z", S, E), { left: 75, width: 25 });
  assert.equal(spanOf("2026-03-06T01:00:00Z", "2026-03-06T02:00:00Z", S, E), null);
  assert.equal(spanOf("not a time", "", S, E), null);
  // A point in time still shows as a thin bar.
  assert.ok(spanOf("2026-03-05T12:00:00Z", "", S, E).width > 0);
});

test("marks inside the window only; last days by the calendar; ticks", () => {
  assert.equal(markAt("2026-03-05T12:00:00Z", S, E), 50);
  assert.equal(markAt("2026-03-06T00:00:00Z", S, E), null);
  assert.deepEqual([lastDay("2026-02-27", 3), lastDay("2026-03-05", 1), lastDay("2026-03-05", 20), lastDay("bad", 2)], ["2026-03-01", "2026-03-05", "2026-03-12", "bad"]);
  const day = ticks(S, E);
  assert.ok(day.length >= 4 && day.length <= 6, JSON.stringify(day));
  assert.ok(day.every((k) => k.left >= 0 && k.left < 100));
  const short = ticks("2026-03-05T10:00:00Z", "2026-03-05T10:10:00Z");
  assert.ok(short.length >= 4 && short.length <= 6, JSON.stringify(short));
  assert.ok(ticks(S, "2026-03-13T00:00:00Z").length <= 6);
  assert.deepEqual(ticks(E, S), []);
});
