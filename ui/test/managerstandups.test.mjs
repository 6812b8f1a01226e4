// Units of the Manager page's standups: the list by day, the shown
// percentage of a task line and the members of a generation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { generatedMembers, linePct, localDay, memberLabel, standupsByDay } from "../src/pages/managerstandupsdata.ts";

const rep = (day, member, name) => ({ id: `r_${day}_${member}`, day, member_email: member, member_name: name, tasks: [] });

test("reports group by day, newest first, members in order", () => {
  const got = standupsByDay([rep("2026-03-04", "b@x"), rep("2026-03-05", "b@x"), rep("2026-03-04", "a@x"), rep("2026-03-05", "a@x")]);
  assert.deepEqual(
    got.map((d) => [d.day, d.reports.map((r) => r.member_email)]),
    [
      ["2026-03-05", ["a@x", "b@x"]],
      ["2026-03-04", ["a@x", "b@x"]],
    ],
  );
  assert.deepEqual(standupsByDay(null), []);
});

test("a line shows its confirmed percentage, else the proposal", () => {
  assert.equal(linePct({ confirmed: true, actual_pct: 60, proposed_pct: 20 }), 60);
  assert.equal(linePct({ confirmed: true, proposed_pct: 20 }), 0);
  assert.equal(linePct({ confirmed: false, proposed_pct: 75 }), 75);
});

test("names, members and days", () => {
  assert.equal(memberLabel(rep("d", "ann@x.io", "Ann")), "Ann <ann@x.io>");
  assert.equal(memberLabel(rep("d", "ann@x.io")), "ann@x.io");
  assert.equal(generatedMembers({ reports: [rep("1", "a"), rep("2", "a"), rep("2", "b")] }), 2);
  assert.equal(generatedMembers({ reports: null }), 0);
  assert.equal(localDay(new Date(2026, 2, 5, 23, 59)), "2026-03-05");
});
