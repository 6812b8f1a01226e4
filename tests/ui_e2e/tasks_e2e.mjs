// Team tasks over REST, asked with curl, against the test-only program: a
// project of no team answers 409 "not_team_project" and an unknown id 404;
// with a team installed from ZVTEST_TEAM_FIXTURE, create, update, list and
// delete answer, and the timeline holds their events.
//   node tasks_e2e.mjs <zorvane_testbuild program>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { startMachine } from "./machine.mjs";
import { checks, curlWith } from "./restcheck.mjs";

const [prog] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-tasks-e2e-"));
const shop = path.join(tmp, "shop");
fs.mkdirSync(shop);
fs.writeFileSync(path.join(shop, "main.py"), "def main():\n    return 1\n");

const curl = curlWith(tmp);
const { check, finish } = checks();

const projects = [{ id: "shop", name: "shop", path: shop }];

await check("no team: 409 not_team_project, an unknown project 404", async () => {
  const m = await startMachine(prog, { projects, prefix: "zv-tasks-none-" });
  try {
    const r = curl(m, "/api/project/shop/tasks");
    assert.equal(r.status, 409, r.text);
    assert.equal(r.json.error, "not_team_project");
    assert.equal(r.json.message, "The Manager works on team projects: this project does not belong to a team.");
    const w = curl(m, "/api/project/shop/tasks", { method: "POST", body: { title: "x" } });
    assert.equal(w.status, 409, w.text);
    const u = curl(m, "/api/project/nope/tasks");
    assert.equal(u.status, 404, u.text);
    assert.equal(u.json.error, "project not found");
  } finally {
    await m.stop();
  }
});

await check("a team from the fixture: create, update, list, delete and their events", async () => {
  const fixture = path.join(tmp, "team.json");
  fs.writeFileSync(
    fixture,
    JSON.stringify({
      team: { id: "team1", name: "Team" },
      members: [
        { user_id: "u-own", email: "own@x.io", role: "owner" },
        { user_id: "u-ann", email: "ann@x.io", role: "member" },
      ],
      folders: { [shop]: "tp1" },
      me: "own@x.io",
    }),
  );
  const m = await startMachine(prog, { projects, prefix: "zv-tasks-team-", env: { ZVTEST_TEAM_FIXTURE: fixture } });
  try {
    let r = curl(m, "/api/project/shop/tasks");
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.tasks, []);
    assert.equal(r.json.role, "owner");
    assert.equal(r.json.can_edit, true);

    r = curl(m, "/api/project/shop/tasks", { method: "POST", body: { title: "Login page", assignee_email: "ann@x.io" } });
    assert.equal(r.status, 200, r.text);
    const ann = r.json.task;
    assert.equal(ann.key, "T-1");
    assert.equal(ann.pending_send, true); // planned for a member: waits to be sent
    r = curl(m, "/api/project/shop/tasks", { method: "POST", body: { title: "Mine", assignee_email: "own@x.io" } });
    assert.equal(r.status, 200, r.text);
    const mine = r.json.task;
    assert.equal(mine.pending_send, undefined);
    assert.equal(mine.assigned_by, "own@x.io");

    r = curl(m, `/api/project/shop/tasks/${mine.id}`, { method: "PATCH", body: { status: "in_progress", updated_at: mine.updated_at } });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.changed, ["status"]);
    r = curl(m, `/api/project/shop/tasks/${mine.id}`, { method: "PUT", body: { title: "stale", updated_at: mine.updated_at } });
    assert.equal(r.status, 409, r.text);
    assert.equal(r.json.error, "stale");

    r = curl(m, "/api/project/shop/tasks?view=mine");
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.tasks.map((t) => t.key), ["T-2"]);
    r = curl(m, "/api/project/shop/tasks");
    assert.equal(r.json.count, 2, r.text);

    r = curl(m, "/api/project/shop/tasks/T-1");
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.history[0].field, "created");

    r = curl(m, `/api/project/shop/tasks/${ann.id}`, { method: "DELETE" });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.deleted, ann.id);
    r = curl(m, "/api/project/shop/tasks/send", { method: "POST", body: {} });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, { ok: true, sent: 0, members: [] });

    r = curl(m, "/api/project/shop/events?kind=task&limit=20");
    assert.equal(r.status, 200, r.text);
    const actions = r.json.events.map((e) => e.action).sort();
    assert.deepEqual(actions, ["created", "created", "deleted", "updated"], r.text);
  } finally {
    await m.stop();
  }
});

fs.rmSync(tmp, { recursive: true, force: true });
finish();
