// A machine of its own for one daemon under test: a temporary HOME, XDG_*
// and ProgramData, the state folder (0700) with its zorvane.cfg on a free
// port and an optional project list, the daemon started and stopped, and the
// sign-in link read from zorvane.signin.
//
//   const m = await startMachine(program, { projects: [{ id, name, path }], env: { NAME: "value" }, config: { ui_lang: "de" } });
//   files: { "<name>": "<content>" } are written into the state folder before the start.
//   m.base, m.port, m.stateDir, m.work, await m.signinLink(), await m.stop()
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { waitBound } from "../testing/bounds.mjs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The environment of a fresh machine below `work`.
export function machineEnv(work) {
  const env = { ...process.env };
  for (const k of ["INVOCATION_ID", "NOTIFY_SOCKET", "ZVX_HANDOFF_PID", "ZORVANE_AGENT"]) delete env[k];
  Object.assign(env, {
    ProgramData: path.join(work, "programdata"),
    HOME: path.join(work, "home"),
    XDG_STATE_HOME: path.join(work, "home/.local/state"),
    XDG_CONFIG_HOME: path.join(work, "home/.config"),
    XDG_DATA_HOME: path.join(work, "home/.local/share"),
  });
  for (const d of [env.ProgramData, env.XDG_STATE_HOME, env.XDG_CONFIG_HOME, env.XDG_DATA_HOME])
    fs.mkdirSync(d, { recursive: true });
  return env;
}

export async function startMachine(program, { projects = [], prefix = "zv-e2e-", env: extraEnv = {}, config = {}, files = {} } = {}) {
  program = path.resolve(program);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = { ...machineEnv(work), ...extraEnv };
  const where = spawnSync(program, ["where"], { env, encoding: "utf8" });
  const stateDir = where.stdout.trim().split("\n")[0];
  if (where.status !== 0 || !stateDir) throw new Error(`"zorvane where" failed: ${where.stderr}`);
  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  fs.chmodSync(stateDir, 0o700);
  if (projects.length)
    fs.writeFileSync(path.join(stateDir, "zorvane.projects.json"), JSON.stringify({ projects }, null, 2), { mode: 0o600 });
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(stateDir, name), content, { mode: 0o600 });
  const port = await freePort();
  fs.writeFileSync(path.join(stateDir, "zorvane.cfg"), JSON.stringify({ ...config, port: String(port) }), { mode: 0o600 });

  let output = "";
  let exited = false;
  const daemon = spawn(program, ["start"], { env, cwd: work, stdio: ["ignore", "pipe", "pipe"] });
  daemon.stdout.on("data", (d) => (output += d));
  daemon.stderr.on("data", (d) => (output += d));
  daemon.on("exit", () => (exited = true));
  const base = `http://localhost:${port}`;

  const m = {
    program,
    work,
    env,
    port,
    base,
    stateDir,
    output: () => output,
    exited: () => exited,
    // The current one-time link (the file is rewritten after each use).
    async signinLink(previous = "") {
      const file = path.join(stateDir, "zorvane.signin");
      for (const end = Date.now() + waitBound(10000); Date.now() < end; ) {
        try {
          const link = fs.readFileSync(file, "utf8").trim().split("\n")[0].trim();
          if (/\/signin\?token=[0-9a-f]+$/.test(link) && link !== previous) return link;
        } catch {
          // not written yet
        }
        await sleep(50);
      }
      throw new Error(`no fresh sign-in link in ${file}\n${output}`);
    },
    async stop({ keep = false } = {}) {
      if (!exited) {
        daemon.kill("SIGTERM");
        for (const end = Date.now() + waitBound(5000); Date.now() < end && !exited; ) await sleep(50);
        if (!exited) daemon.kill("SIGKILL");
      }
      if (!keep) fs.rmSync(work, { recursive: true, force: true });
    },
  };

  // Up when the UI is loaded.
  for (const end = Date.now() + waitBound(20000); Date.now() < end && !exited; ) {
    try {
      const r = await fetch(`${base}/api/ui-status`);
      if (r.ok && (await r.json()).loaded) return m;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  await m.stop();
  throw new Error(`the daemon did not come up with its UI:\n${output}`);
}

// A REST call as a local client: no Origin and no fetch-metadata headers
// (node's fetch would send Sec-Fetch-Mode and count as a browser).
// A team project's folder <tmp>/team (one main.py) and the test-only
// program's team fixture <tmp>/team.json made by fixtureFor(folder):
// { tmp, dir, fixture }. ownerAndMember is the common fixture: "team1" with
// the owner Olga (own@x.io, signed in) and the member ann@x.io, the folder as
// team project "tp1".
export function teamFolder(prefix, fixtureFor = ownerAndMember) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dir = path.join(tmp, "team");
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, "main.py"), "print(1)\n");
  const fixture = path.join(tmp, "team.json");
  fs.writeFileSync(fixture, JSON.stringify(fixtureFor(dir)));
  return { tmp, dir, fixture };
}

export const ownerAndMember = (dir) => ({
  team: { id: "team1", name: "Team" },
  members: [
    { user_id: "u-own", email: "own@x.io", role: "owner", name: "Olga" },
    { user_id: "u-ann", email: "ann@x.io", role: "member" },
  ],
  folders: { [dir]: "tp1" },
  me: "own@x.io",
});

export function rest(m, target, { method = "GET", body, headers = {} } = {}) {
  const data = body !== undefined ? Buffer.from(JSON.stringify(body)) : undefined;
  return new Promise((resolve, reject) => {
    const req = http.request(
      m.base + target,
      {
        method,
        headers: { ...(data ? { "Content-Type": "application/json", "Content-Length": data.length } : {}), ...headers },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
      },
    );
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}
