// Units of the Manager page's overview and governance sections: the tasks
// at risk by member, the bars' fractions and the links a hub may report.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pctFraction, risksByMember, webLink } from "../src/pages/manageroverviewdata.ts";

const risk = (key, assignee) => ({ key, title: key, assignee, reason: "behind", planned_pct: 50, real_pct: 40 });

test("tasks at risk group by member in first-seen order, nobody's last", () => {
  const got = risksByMember([risk("T-1", "b@x"), risk("T-2"), risk("T-3", "a@x"), risk("T-4", "b@x")]);
  assert.deepEqual(
    got.map(([who, tasks]) => [who, tasks.map((x) => x.key)]),
    [
      ["b@x", ["T-1", "T-4"]],
      ["a@x", ["T-3"]],
      ["", ["T-2"]],
    ],
  );
  assert.deepEqual(risksByMember([]), []);
});

test("a share becomes a bar's fraction within 0 and 1", () => {
  for (const [pct, want] of [
    [40, 0.4],
    [0, 0],
    [130, 1],
    [-5, 0],
    [Number.NaN, 0],
  ])
    assert.equal(pctFraction(pct), want, String(pct));
});

test("only web addresses become links", () => {
  assert.equal(webLink("https://ci.example.com/1"), "https://ci.example.com/1");
  assert.equal(webLink("http://ci.local/x?y=1"), "http://ci.local/x?y=1");
  for (const bad of ["javascript:alert(1)", "data:text/html,x", "ci.example.com/1", "", null, 5, undefined])
    assert.equal(webLink(bad), "", String(bad));
});
