// The dashboard served by a real daemon, asked with curl: the entry page after
// the sign-in link, every file of <build>/uiembed/ byte for byte, the UI REST
// paths, and the preferences across a restart.
//   node ui_e2e.mjs <zorvane program> <uiembed folder>
//   node ui_e2e.mjs <zorvane program> none     (a program built without a UI)
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { waitBound } from "../testing/bounds.mjs";

const [prog, tree] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "zvui-"));
const env = { ...process.env };
for (const k of ["INVOCATION_ID", "NOTIFY_SOCKET", "ZVX_HANDOFF_PID"]) delete env[k];
Object.assign(env, {
  ProgramData: `${tmp}/programdata`,
  HOME: `${tmp}/home`,
  XDG_STATE_HOME: `${tmp}/home/.local/state`,
  XDG_CONFIG_HOME: `${tmp}/home/.config`,
  XDG_DATA_HOME: `${tmp}/home/.local/share`,
});
for (const d of [env.ProgramData, env.XDG_STATE_HOME, env.XDG_CONFIG_HOME, env.XDG_DATA_HOME])
  fs.mkdirSync(d, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });

const port = await freePort();
const stateDir = execFileSync(prog, ["where"], { env, encoding: "utf8" }).split("\n")[0];
fs.mkdirSync(stateDir, { recursive: true });
fs.writeFileSync(`${stateDir}/zorvane.cfg`, JSON.stringify({ port: String(port) }));
const base = `http://localhost:${port}`;
const jar = `${tmp}/cookies`;

// One request with curl: status, headers (lower-case names) and body bytes.
function curl(target, { method = "GET", data, session = false, asIs = false, headers = [] } = {}) {
  const bodyFile = `${tmp}/body`;
  const args = ["-s", "-o", bodyFile, "-D", "-", "-X", method];
  if (asIs) args.push("--path-as-is");
  if (session) args.push("-b", jar);
  for (const h of headers) args.push("-H", h);
  if (data !== undefined) args.push("-H", "Content-Type: application/json", "--data-binary", data);
  args.push(base + target);
  const head = execFileSync("curl", args, { encoding: "latin1" });
  const lines = head.trim().split(/\r?\n/);
  const status = Number(lines[0].split(" ")[1]);
  const h = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(":");
    if (i > 0) h[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  return { status, headers: h, body: fs.readFileSync(bodyFile) };
}
const json = (r) => JSON.parse(r.body.toString("utf8"));

let daemon = null;
let output = "";
async function start() {
  output = "";
  daemon = spawn(prog, ["start"], { env, cwd: tmp, stdio: ["ignore", "pipe", "pipe"] });
  daemon.stdout.on("data", (d) => (output += d));
  daemon.stderr.on("data", (d) => (output += d));
  for (const end = Date.now() + waitBound(20000); Date.now() < end; ) {
    await sleep(50);
    if (/sign in: http:\/\/localhost:\d+\/signin\?token=[0-9a-f]+/.test(output)) {
      try {
        const s = json(curl("/api/ui-status"));
        if (s.loaded || (tree === "none" && s.error)) return;
      } catch {}
    }
  }
  throw new Error("the daemon did not come up with its UI:\n" + output);
}
async function stop() {
  const exited = new Promise((r) => daemon.once("exit", r));
  daemon.kill("SIGTERM");
  await exited;
}
function signIn() {
  const link = /sign in: (http:\/\/localhost:\d+\/signin\?token=[0-9a-f]+)/.exec(output)[1];
  execFileSync("curl", ["-s", "-o", "/dev/null", "-c", jar, link]);
}

let failed = false;
async function step(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (err) {
    failed = true;
    console.log(`FAIL ${name}\n${err && err.stack ? err.stack : err}`);
  }
}

if (tree === "none") {
  try {
    await start();
    signIn();
    await step("a program without a UI says so and serves the waiting page", () => {
      const s = json(curl("/api/ui-status"));
      assert.equal(s.loaded, false);
      assert.equal(s.error, "this build has no UI inside");
      assert.ok(s.display.length > 0);
      const r = curl("/", { session: true });
      assert.equal(r.status, 200);
      assert.ok(r.body.toString().includes("Retry now"));
      assert.equal(curl("/monaco/vs/loader.js").status, 404);
    });
  } catch (err) {
    failed = true;
    console.log(String(err && err.stack ? err.stack : err));
  } finally {
    if (daemon && daemon.exitCode === null) await stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

try {
  await start();
  signIn();
  const original = fs.readFileSync(path.join(tree, "index.html"), "utf8");

  await step("the entry page with both scripts right after <head>", () => {
    const r = curl("/", { session: true });
    assert.equal(r.status, 200);
    assert.equal(r.headers["cache-control"], "no-store");
    assert.equal(r.headers["content-type"], "text/html; charset=utf-8");
    const page = r.body.toString("utf8");
    const at = page.indexOf("<head>") + 6;
    const rest = page.slice(at);
    assert.ok(rest.startsWith("<script>window.ZVX_PREFS="), rest.slice(0, 80));
    const prefsEnd = rest.indexOf(";</script>") + 10;
    const brandTag = rest.slice(prefsEnd);
    assert.ok(brandTag.startsWith("<script>window.BRAND="), brandTag.slice(0, 80));
    const brandEnd = brandTag.indexOf(";</script>") + 10;
    // Nothing else changed.
    assert.equal(page.slice(0, at) + brandTag.slice(brandEnd), original);
    const brand = JSON.parse(brandTag.slice("<script>window.BRAND=".length, brandEnd - 10));
    const api = json(curl("/api/brand"));
    assert.equal(Object.keys(api).length, 8);
    const { version, ...rest7 } = api;
    assert.equal(version.length > 0, true);
    assert.deepEqual(brand, rest7);
  });

  await step("every file of the tree is served byte for byte", () => {
    const files = [];
    const walk = (rel) => {
      for (const e of fs.readdirSync(path.join(tree, rel), { withFileTypes: true })) {
        const r = rel ? `${rel}/${e.name}` : e.name;
        if (e.isDirectory()) walk(r);
        else files.push(r);
      }
    };
    walk("");
    assert.ok(files.length > 50, `${files.length} files`);
    for (const f of files) {
      if (f === "index.html" || f === "README.md") continue;
      const r = curl("/" + f);
      assert.equal(r.status, 200, f);
      assert.ok(r.body.equals(fs.readFileSync(path.join(tree, f))), f);
    }
  });

  await step("a Monaco file, missing files and the README", () => {
    const r = curl("/monaco/vs/loader.js");
    assert.equal(r.status, 200);
    assert.equal(r.headers["content-type"], "text/javascript; charset=utf-8");
    assert.equal(r.headers["cache-control"], undefined);
    assert.equal(curl("/lang/xx.js").status, 404);
    assert.equal(curl("/README.md").status, 404);
    assert.ok(fs.existsSync(path.join(tree, "README.md")));
  });

  await step("other spellings of the entry page are refused like /", () => {
    const root = curl("/");
    assert.equal(root.status, 302);
    for (const p of ["//index.html", "/x/../index.html", "/./index.html"]) {
      const r = curl(p, { asIs: true });
      assert.equal(r.status, root.status, p);
      assert.equal(r.headers.location, root.headers.location, p);
      const ok = curl(p, { asIs: true, session: true });
      assert.equal(ok.status, 200, p);
      assert.ok(ok.body.toString().includes("window.ZVX_PREFS="), p);
    }
  });

  await step("the manifest and the status", () => {
    const r = curl("/api/ui/manifest");
    assert.equal(r.headers["content-type"], "application/json; charset=utf-8");
    const m = json(r);
    assert.deepEqual(
      m.panels.map((p) => p.id),
      ["assigned", "reviews", "agent-audit", "lfs-locks", "p4-opened", "registry"],
    );
    assert.deepEqual(m.panels[0].roles, []);
    assert.deepEqual(m.panels[0].needs, ["team"]);
    assert.deepEqual(m.panels[5].roles, ["manager"]);
    assert.ok(!r.body.toString().includes("null"));
    const s = curl("/api/ui-status");
    assert.equal(s.headers["content-type"], "application/json");
    assert.deepEqual(Object.keys(json(s)), ["display", "error", "loaded", "version"]);
  });

  await step("reload: not by GET; by POST, then loaded again", async () => {
    assert.equal(curl("/api/ui-reload").status, 404);
    const before = json(curl("/api/ui-status"));
    const r = curl("/api/ui-reload", { method: "POST" });
    assert.deepEqual(json(r), { ok: true });
    let s;
    for (const end = Date.now() + waitBound(5000); Date.now() < end; ) {
      s = json(curl("/api/ui-status"));
      if (s.loaded) break;
      await sleep(25);
    }
    assert.equal(s.loaded, true);
    assert.equal(s.version, before.version);
  });

  await step("the UI language", () => {
    const ok = curl("/api/ui-lang", { method: "POST", data: '{"lang":"pt-BR"}' });
    assert.deepEqual(json(ok), { ok: true, lang: "pt-BR" });
    assert.deepEqual(json(curl("/api/ui-lang")), { lang: "pt-BR" });
    const one = curl("/api/ui-lang", { method: "POST", data: '{"lang":"x"}' });
    assert.equal(one.status, 400);
    assert.deepEqual(json(one), { error: "invalid language tag" });
    const none = curl("/api/ui-lang", { method: "POST", data: "{}" });
    assert.deepEqual([none.status, json(none)], [400, { error: "lang required" }]);
    const tag = "abcdefgh-ijklmnop"; // 17 bytes
    assert.equal(curl("/api/ui-lang", { method: "POST", data: JSON.stringify({ lang: tag }) }).status, 200);
    assert.deepEqual(json(curl("/api/ui-lang")), { lang: tag });
    assert.ok(!fs.readFileSync(`${stateDir}/zorvane.prefs.json`, "utf8").includes(tag));
    assert.equal(json(curl("/api/ui-prefs")).lang, tag);
    assert.equal(JSON.parse(fs.readFileSync(`${stateDir}/zorvane.cfg`, "utf8")).ui_lang, tag);
  });

  await step("preferences survive a restart, in a 0600 file", async () => {
    const r = curl("/api/ui-prefs", { method: "POST", data: '{"theme":"dark","pins:p1":"docs,notes","lang":"de"}' });
    assert.equal(r.status, 200, r.body.toString());
    const file = `${stateDir}/zorvane.prefs.json`;
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const saved = fs.readFileSync(file, "utf8");
    await stop();
    await start();
    assert.equal(fs.readFileSync(file, "utf8"), saved);
    assert.deepEqual(json(curl("/api/ui-prefs")), { lang: "de", "pins:p1": "docs,notes", theme: "dark" });
    signIn();
    const page = curl("/", { session: true }).body.toString();
    assert.ok(page.includes('<head><script>window.ZVX_PREFS={"lang":"de","pins:p1":"docs,notes","theme":"dark"};</script>'));
  });
} catch (err) {
  failed = true;
  console.log(String(err && err.stack ? err.stack : err));
} finally {
  if (daemon && daemon.exitCode === null) await stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
