// Units of the project rail's counters and the project settings, index and
// logs pages' pure parts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { entries, unreadOf } from "../src/core/projects.ts";
import { dbRows, filterLog, logCats, logEntries, runActions, savingsByHour } from "../src/pages/projectviewsdata.ts";
import { progressView } from "../src/pages/indexprogress.ts";

test("both list shapes give rows; the counters are read and summed", () => {
  const unread = { total: 99, chat: 1, tasks: 2, standups: 0, locks: 3, connectors: -4 };
  const list = entries([{ id: "a", name: "A", unread }, { id: "b" }, { name: "no id" }, null]);
  assert.deepEqual(list.map((p) => [p.id, p.name]), [["a", "A"], ["b", "b"]]);
  assert.deepEqual(list[0].unread, { total: 6, chat: 1, tasks: 2, standups: 0, locks: 3, connectors: 0 });
  assert.equal(list[1].unread, undefined);
  // The older daemon's manage list.
  const manage = entries({ ok: true, projects: [{ id: "m", name: "" }] });
  assert.deepEqual(manage.map((p) => [p.id, p.name, p.unread]), [["m", "m", undefined]]);
  for (const odd of [null, 3, "x", {}, { projects: "no" }]) assert.deepEqual(entries(odd), []);
  assert.deepEqual(unreadOf({ chat: 2.7, tasks: "3" }), { total: 2, chat: 2, tasks: 0, standups: 0, locks: 0, connectors: 0 });
});

test("the run controls follow the run's state", () => {
  const cases = [
    [null, ["start", "restart"]],
    [{ running: false }, ["start", "restart"]],
    [{ running: true }, ["pause", "stop"]],
    [{ running: true, paused: true }, ["resume", "stop"]],
  ];
  for (const [answer, want] of cases) assert.deepEqual(runActions(answer ? progressView(answer) : null), want, JSON.stringify(answer));
});

test("savings records count per local hour; null is a day without records", () => {
  const at = (h, m) => new Date(2026, 2, 2, h, m).toISOString();
  const hours = savingsByHour([{ timestamp: at(9, 1) }, { timestamp: at(9, 59) }, { timestamp: at(23, 0) }, { timestamp: "bad" }, {}, null]);
  assert.equal(hours.length, 24);
  assert.equal(hours[9], 2);
  assert.equal(hours[23], 1);
  assert.equal(hours.reduce((a, b) => a + b, 0), 3);
  assert.deepEqual(savingsByHour(null), new Array(24).fill(0));
});

test("database rows and the system log's categories and filter", () => {
  const rows = dbRows({ dbs: [{ name: "index", file: "index.db", bytes: 12, human: "12 B", warn: true, pending: false }, { file: "x" }], warn_bytes: 1 });
  assert.deepEqual(rows, [{ name: "index", file: "index.db", bytes: 12, human: "12 B", warn: true, pending: false }]);
  assert.deepEqual(dbRows({ dbs: [] }), []);
  const log = logEntries({ entries: [{ time: "t1", cat: "INDEX", msg: "a" }, { time: "t2", cat: "SYSTEM", msg: "b" }, { time: "t3", cat: "INDEX", msg: "c" }, 5] });
  assert.equal(log.length, 3);
  assert.deepEqual(logCats(log), ["INDEX", "SYSTEM"]);
  assert.deepEqual(filterLog(log, "index").map((e) => e.msg), ["a", "c"]);
  assert.equal(filterLog(log, "").length, 3);
  assert.deepEqual(logEntries({ entries: null }), []);
});
