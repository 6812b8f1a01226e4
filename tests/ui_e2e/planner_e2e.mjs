// The person's tasks and the team workflow over REST, asked with curl,
// against the test-only program: personal tasks with a person signed in
// before the daemon starts (ZVTEST_SIGNED_IN) and refused without one; with a
// team installed from ZVTEST_TEAM_FIXTURE, the plan send, send back, confirm,
// progress and the manager's planner rows.
//   node planner_e2e.mjs <zorvane_testbuild program>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { startMachine } from "./machine.mjs";
import { checks, curlWith } from "./restcheck.mjs";

const [prog] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-planner-e2e-"));
const shop = path.join(tmp, "shop");
fs.mkdirSync(shop);
fs.writeFileSync(path.join(shop, "main.py"), "def main():\n    return 1\n");

const curl = curlWith(tmp);
const { check, finish } = checks();

const projects = [{ id: "shop", name: "shop", path: shop }];

await check("personal tasks: a signed-in person creates, updates, lists and deletes", async () => {
  const m = await startMachine(prog, { projects, prefix: "zv-planner-me-", env: { ZVTEST_SIGNED_IN: "Me@X.io" } });
  try {
    let r = curl(m, "/api/project/shop/mytasks", { method: "POST", body: { title: "Write docs", source: "jira", assignee_email: "bob@x.io" } });
    assert.equal(r.status, 200, r.text);
    const t1 = r.json.task;
    assert.equal(t1.key, "P-1");
    assert.equal(t1.assignee_email, "me@x.io");
    assert.equal(t1.source, "personal");
    r = curl(m, "/api/project/shop/mytasks", { method: "POST", body: { title: "dup", key: "p-1" } });
    assert.equal(r.status, 409, r.text);
    assert.equal(r.json.error, "a task with key p-1 already exists in your plan");
    r = curl(m, "/api/project/shop/mytasks", { method: "POST", body: "{not json" });
    assert.equal(r.status, 400, r.text);
    assert.match(r.json.error, /^invalid JSON body: /);

    r = curl(m, `/api/project/shop/mytasks/${t1.id}`, { method: "PATCH", body: { status: "done", updated_at: t1.updated_at } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.task.confirmed, true);
    r = curl(m, `/api/project/shop/mytasks/${t1.id}`, { method: "PATCH", body: { title: "late", updated_at: t1.updated_at } });
    assert.equal(r.status, 409, r.text);
    assert.equal(r.json.error, "stale");
    r = curl(m, "/api/project/shop/mytasks/P-1/progress", { method: "POST", body: { pct: 150 } });
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.error, "pct must be 0-100");

    r = curl(m, "/api/project/shop/mytasks?status=DONE");
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.count, 1);
    assert.equal(r.json.team, false);
    assert.deepEqual(r.json.assigned, []);
    assert.equal(r.json.me, "me@x.io");
    r = curl(m, "/api/project/shop/mytasks/p-1");
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.history[0].field, "created");
    const live = curl(m, "/api/project/shop/mytasks/live");
    assert.equal(live.status, 200, live.text);
    assert.equal(live.json.ok, true);
    assert.deepEqual(live.json.live, {});
    assert.equal(curl(m, "/api/project/shop/mytasks/a/b/c").json.error, "unknown mytasks endpoint");
    assert.equal(curl(m, "/api/project/shop/mytasks/P-1", { method: "DELETE" }).json.error, "task not found");
    r = curl(m, `/api/project/shop/mytasks/${t1.id}`, { method: "DELETE" });
    assert.equal(r.status, 200, r.text);

    r = curl(m, "/api/project/shop/events?kind=task&limit=20");
    assert.deepEqual(r.json.events.map((e) => e.action).sort(), ["closed", "created", "deleted"], r.text);
    assert.equal(curl(m, "/api/project/shop/tasks/send", { method: "POST", body: {} }).json.error, "not_team_project");
    assert.equal(curl(m, "/api/project/shop/manager/planner").json.error, "not_team_project");
  } finally {
    await m.stop();
  }
});

await check("personal tasks: nobody signed in, create is refused and nothing stored", async () => {
  const m = await startMachine(prog, { projects, prefix: "zv-planner-none-" });
  try {
    const r = curl(m, "/api/project/shop/mytasks", { method: "POST", body: { title: "x" } });
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.error, "assignee_email must be an email address");
    assert.equal(curl(m, "/api/project/shop/mytasks").json.count, 0);
  } finally {
    await m.stop();
  }
});

await check("a team from the fixture: send the plan, send back, progress, confirm, the manager's rows", async () => {
  const fixture = path.join(tmp, "team.json");
  fs.writeFileSync(
    fixture,
    JSON.stringify({
      team: { id: "team1", name: "Team" },
      members: [
        { user_id: "u-own", email: "own@x.io", role: "owner" },
        { user_id: "u-ann", email: "ann@x.io", role: "member" },
        { user_id: "u-old", email: "old@x.io", role: "member", status: "removed" },
      ],
      folders: { [shop]: "tp1" },
      me: "own@x.io",
    }),
  );
  const m = await startMachine(prog, { projects, prefix: "zv-planner-team-", env: { ZVTEST_TEAM_FIXTURE: fixture } });
  try {
    let r = curl(m, "/api/project/shop/tasks", { method: "POST", body: { title: "Login page", assignee_email: "ann@x.io" } });
    assert.equal(r.status, 200, r.text);
    const t1 = r.json.task;
    assert.equal(t1.pending_send, true);
    curl(m, "/api/project/shop/tasks", { method: "POST", body: { title: "Old work", assignee_email: "old@x.io" } });
    curl(m, "/api/project/shop/tasks", { method: "POST", body: { title: "Nobody's" } });

    r = curl(m, "/api/project/shop/manager/planner");
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.members.map((x) => x.email), ["own@x.io", "ann@x.io", "old@x.io", ""]);
    assert.equal(r.json.pending, 3);
    // The team costs of the same project: the roster's people and this month's budget state.
    r = curl(m, "/api/project/shop/manager/costs?days=7");
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.ok, true);
    assert.ok(r.json.people.some((p) => p.email === "ann@x.io"), r.text);
    assert.equal(r.json.view.budget.state, "none");
    assert.equal(r.json.policy, null);

    r = curl(m, "/api/project/shop/tasks/send", { method: "POST", body: { assignee: "ANN@x.io" } });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.members, [{ member: "ann@x.io", n: 1, keys: ["T-1"] }]);
    r = curl(m, "/api/project/shop/tasks/T-1/send-back", { method: "POST", body: { reason: " " } });
    assert.equal(r.status, 400, r.text);
    r = curl(m, "/api/project/shop/tasks/T-1/send-back", { method: "POST", body: { reason: "needs tests" } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.task.status, "sent_back");
    r = curl(m, "/api/project/shop/tasks/T-1/progress", { method: "POST", body: { pct: 30 } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.task.status, "in_progress");
    r = curl(m, "/api/project/shop/tasks/T-1/confirm-done", { method: "POST", body: {} });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.task.status, "done");
    r = curl(m, "/api/project/shop/tasks/T-1/confirm-done", { method: "POST", body: {} });
    assert.equal(r.status, 409, r.text);
    assert.equal(r.json.error, "already_done");

    r = curl(m, "/api/project/shop/mytasks", { method: "POST", body: { title: "Mine" } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.task.assignee_email, "own@x.io");
    r = curl(m, "/api/project/shop/mytasks");
    assert.equal(r.json.team, true);

    r = curl(m, "/api/project/shop/events?kind=task&limit=50");
    const actions = r.json.events.map((e) => e.action);
    for (const a of ["sent", "sent_back", "progress", "confirmed"]) assert.ok(actions.includes(a), `${a}: ${actions}`);
  } finally {
    await m.stop();
  }
});

fs.rmSync(tmp, { recursive: true, force: true });
finish();
