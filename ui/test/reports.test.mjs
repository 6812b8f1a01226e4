// Units of the Reports page's pure parts: the minutes chart's sums and the
// week picker's Monday.
import { test } from "node:test";
import assert from "node:assert/strict";
import { minutesByAgentDay, mondayOf } from "../src/pages/reportsdata.ts";

test("measured minutes are summed per day and agent; reports without work are left out", () => {
  const r = (day, agent, min, who) => ({ id: day + agent, ts: "", day, agent, vote: 0, work: min === null ? undefined : { duration_min: min, who } });
  const got = minutesByAgentDay([r("2024-06-04", "rex", 10), r("2024-06-03", "rex", 5), r("2024-06-04", "rex", 2.5), r("2024-06-04", "", 3, "ada"), r("2024-06-05", "kim", null), r("2024-06-05", "kim", 0)]);
  assert.deepEqual(got.days, ["2024-06-03", "2024-06-04"]);
  assert.deepEqual(got.agents, ["ada", "rex"]);
  assert.equal(got.minutes["2024-06-04"].rex, 12.5);
  assert.equal(got.minutes["2024-06-04"].ada, 3);
});

test("any day of a week gives its Monday", () => {
  for (const [day, want] of [["2024-06-09", "2024-06-03"], ["2024-06-10", "2024-06-10"], ["2024-06-05", "2024-06-03"], ["2024-03-03", "2024-02-26"]])
    assert.equal(mondayOf(day), want, day);
});
