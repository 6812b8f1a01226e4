// The team REST API and team chat over curl with the dashboard's sign-in
// cookie, against the test-only program with a team from ZVTEST_TEAM_FIXTURE
// and the team service stand-in (tests/account/stub.py) on loopback: nothing
// below /api/teams answers without the session; the teams list, the share
// mode and an owner action reach the stand-in; the chat posts, lists, counts
// and marks read; groups are made and closed; unknown paths are 404.
//   node teams_e2e.mjs <zorvane_testbuild program>
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { sleep, startMachine } from "./machine.mjs";
import { checks } from "./restcheck.mjs";
import { waitBound } from "../testing/bounds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const seed = "25bb62df1a071924cf43ea7f81ea5352cb581723f00b413f7823e1a30e2fa5cc";
const [prog] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zv-teams-e2e-"));
const jar = path.join(tmp, "cookies");
const { check, finish } = checks();

function curl(m, target, { method = "GET", body, session = true } = {}) {
  const out = path.join(tmp, "body");
  const args = ["-s", "-q", "-o", out, "-w", "%{http_code}", "-X", method, "--noproxy", "*"];
  if (session) args.push("-b", jar);
  if (body !== undefined) args.push("-H", "Content-Type: application/json", "--data-binary", typeof body === "string" ? body : JSON.stringify(body));
  args.push(m.base + target);
  const status = Number(execFileSync("curl", args, { encoding: "utf8" }));
  const text = fs.readFileSync(out, "utf8");
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status, text, json };
}

async function startStub(dir) {
  const child = spawn("python3", [path.join(here, "..", "account", "stub.py"), dir, seed], { stdio: "ignore" });
  for (const end = Date.now() + waitBound(40000); Date.now() < end; ) {
    try {
      const info = JSON.parse(fs.readFileSync(path.join(dir, "stub.json"), "utf8"));
      if (info.port) return { child, url: `http://127.0.0.1:${info.port}` };
    } catch {
      // not up yet
    }
    await sleep(50);
  }
  child.kill();
  throw new Error("the team service stand-in did not start");
}

const stubDir = path.join(tmp, "stub");
fs.mkdirSync(stubDir);
const folder = path.join(tmp, "shop");
fs.mkdirSync(folder);
const fixture = path.join(tmp, "team.json");
fs.writeFileSync(
  fixture,
  JSON.stringify({
    team: { id: "t1", name: "Crew" },
    members: [
      { user_id: "1", email: "own@x.io", role: "owner", status: "active" },
      { user_id: "2", email: "ann@x.io", role: "member", status: "active" },
    ],
    folders: { [folder]: "tp1" },
    me: "own@x.io",
    account: { user_id: "1", token: "tok", email: "own@x.io" },
    publish: "service",
  }),
);
const stub = await startStub(stubDir);
const m = await startMachine(prog, {
  projects: [{ id: "shop", name: "shop", path: folder }],
  prefix: "zv-teams-e2e-m-",
  env: { ZVTEST_TEAM_FIXTURE: fixture, ZVTEST_SERVICE_URL: stub.url },
});
const logged = (p) =>
  fs
    .readFileSync(path.join(stubDir, "log.jsonl"), "utf8")
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l))
    .filter((r) => r.path === p);

try {
  await check("without the sign-in cookie nothing below /api/teams answers", async () => {
    for (const target of ["/api/teams", "/api/teams/chat/channels?team_id=t1&project_id=tp1", "/api/teams/nope"])
      assert.equal(curl(m, target, { session: false }).status, 401, target);
    const link = await m.signinLink();
    execFileSync("curl", ["-s", "-o", "/dev/null", "-c", jar, "--noproxy", "*", link]);
    assert.ok(fs.readFileSync(jar, "utf8").length > 0);
  });

  await check("teams list, share mode and an owner action", async () => {
    const r = curl(m, "/api/teams");
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.teams.length, 1);
    const row = r.json.teams[0];
    assert.equal(row.team_id, "t1");
    assert.equal(row.status, "active");
    assert.equal(row.is_owner, true);
    assert.deepEqual(row.members.map((x) => x.email), ["own@x.io", "ann@x.io"]);
    assert.deepEqual(r.json.shared.map((s) => [s.project_id, s.path_local]), [["tp1", folder]]);
    const mode = curl(m, "/api/teams/share-mode", { method: "POST", body: { team_id: "t1", share_mode: " PUSH " } });
    assert.equal(mode.status, 200, mode.text);
    assert.equal(mode.json.share_mode, "push");
    assert.equal(JSON.parse(logged("/team/share-mode")[0].body).share_mode, "push");
    const invite = curl(m, "/api/teams/invite", { method: "POST", body: '{"team_id":"t1","email":"bob@x.io"}' });
    assert.equal(invite.status, 200, invite.text);
    assert.equal(logged("/team/invite")[0].body, '{"team_id":"t1","email":"bob@x.io"}');
    assert.deepEqual(curl(m, "/api/teams/locks?team_id=t1").json, { ok: true, locks: [] });
    // The routes of the other areas and the keys routes answer before the table.
    for (const target of ["/api/teams/reviews", "/api/teams/audit/agent-changes", "/api/teams/p4/opened?team_id=t1&project_id=tp1", "/api/teams/lfs/locks?team_id=t1&project_id=tp1", "/api/teams/keys"]) {
      const a = curl(m, target);
      assert.notDeepEqual(a.json, { error: "unknown team endpoint" }, target);
      assert.ok(a.json && typeof a.json === "object", `${target}: ${a.text}`);
    }
    // The team's server: the default service (no team_servers.json), and an unknown team.
    const server = curl(m, "/api/teams/server?team_id=t1");
    assert.equal(server.status, 200, server.text);
    assert.deepEqual(server.json, { ok: true, team_id: "t1", mode: "default", outbox_pending: 0, connected: false });
    const stranger = curl(m, "/api/teams/server?team_id=nope");
    assert.equal(stranger.status, 404);
    assert.deepEqual(stranger.json, { error: "unknown team" });
    const unknown = curl(m, "/api/teams/invite/", { method: "POST", body: {} });
    assert.equal(unknown.status, 404);
    assert.deepEqual(unknown.json, { error: "unknown team endpoint" });
  });

  await check("chat: post, list, channels with unread, read marks and groups", async () => {
    const q = "team_id=t1&project_id=tp1";
    const p1 = curl(m, "/api/teams/chat", { method: "POST", body: { team_id: "t1", project_id: "tp1", channel: " Team ", text: " hello " } });
    assert.equal(p1.status, 200, p1.text);
    assert.equal(p1.json.message.text, "hello");
    assert.equal(p1.json.message.seq, 1);
    assert.equal(p1.json.shared, true);
    const dm = curl(m, "/api/teams/chat", { method: "POST", body: { team_id: "t1", project_id: "tp1", channel: "dm:ANN@x.io|own@x.io", text: "psst" } });
    assert.equal(dm.json.message.channel, "dm:ann@x.io|own@x.io");
    const list = curl(m, `/api/teams/chat?${q}&channel=team`);
    assert.deepEqual(list.json.messages.map((x) => x.text), ["hello"]);
    assert.equal(list.json.next_seq, 3);
    const ch = curl(m, `/api/teams/chat/channels?${q}`);
    assert.equal(ch.status, 200, ch.text);
    assert.equal(ch.json.me, "own@x.io");
    assert.deepEqual(ch.json.channels.map((c) => c.channel), ["team", "dm:ann@x.io|own@x.io"]);
    assert.equal(ch.json.channels[0].unread, 0);
    const read = curl(m, "/api/teams/chat/read", { method: "POST", body: { team_id: "t1", project_id: "tp1", channel: "team" } });
    assert.equal(read.status, 200, read.text);
    const marks = JSON.parse(fs.readFileSync(path.join(m.stateDir, "zorvane.teamchatread"), "utf8"));
    assert.equal(marks["own@x.io|tp1|team"], read.json.read_at);
    const g = curl(m, "/api/teams/chat/group", { method: "POST", body: { team_id: "t1", project_id: "tp1", name: "Ops", members: [" ANN@x.io "] } });
    assert.equal(g.status, 200, g.text);
    assert.deepEqual(g.json.group.members, ["own@x.io", "ann@x.io"]);
    const closed = curl(m, "/api/teams/chat/group/close", { method: "POST", body: { team_id: "t1", group_id: g.json.group.id } });
    assert.equal(closed.status, 200, closed.text);
    assert.ok(closed.json.group.closed_at);
    const late = curl(m, "/api/teams/chat", { method: "POST", body: { team_id: "t1", project_id: "tp1", channel: g.json.channel, text: "x" } });
    assert.equal(late.status, 409);
    assert.deepEqual(late.json, { error: "this group is closed" });
    const kinds = logged("/team/events").map((e) => JSON.parse(e.body).kind);
    assert.deepEqual(kinds.filter((k) => k.startsWith("chat")), ["chat", "chat", "chat_group", "chat_group"]);
  });
} finally {
  await m.stop();
  stub.child.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
}
finish();
