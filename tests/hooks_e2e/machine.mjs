// A daemon under test that can be stopped and started again on the same
// machine folders and port (the outbox and proxy cases need the daemon to
// come back), a loopback stub for the faults a daemon cannot show, and the
// runner of one hook script with a host input on standard input.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, machineEnv, rest } from '../ui_e2e/machine.mjs';
import { waitBound } from '../testing/bounds.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const scripts = path.join(repo, 'connect_assets', 'scripts');
export const fixtures = path.join(repo, 'tests', 'fixtures', 'hooks');
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The bound is written for eight processors and made longer on fewer.
export async function waitFor(fn, ms = 10000) {
  const end = Date.now() + waitBound(ms);
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await sleep(100);
  }
}

// machine(bin, projects): projects [{ id, dir?, files }] below its own folder.
export async function machine(bin, projects) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-hooks-e2e-'));
  const env = machineEnv(work);
  const list = [];
  for (const p of projects) {
    const root = path.join(work, p.dir || p.id);
    for (const [rel, body] of Object.entries(p.files || {})) {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), body);
    }
    fs.mkdirSync(root, { recursive: true });
    list.push({ id: p.id, name: p.id, path: root });
  }
  const where = spawnSync(bin, ['where'], { env, encoding: 'utf8' });
  const state = where.stdout.trim().split('\n')[0];
  if (where.status !== 0 || !state) throw new Error(`"zorvane where" failed: ${where.stderr}`);
  fs.mkdirSync(state, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(state, 'zorvane.projects.json'), JSON.stringify({ projects: list }, null, 2), {
    mode: 0o600,
  });
  const port = await freePort();
  fs.writeFileSync(path.join(state, 'zorvane.cfg'), JSON.stringify({ port: String(port) }), { mode: 0o600 });
  const base = `http://127.0.0.1:${port}`;
  let child = null;
  let exited = true;
  let out = '';
  const m = {
    work,
    env,
    port,
    base,
    root: (id) => list.find((p) => p.id === id).path,
    output: () => out,
    async start() {
      exited = false;
      child = spawn(bin, ['start'], { env, cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (out += d));
      child.on('exit', () => (exited = true));
      for (let i = 0; i < 300 && !exited; i++) {
        try {
          if ((await fetch(`${base}/mcp`)).status === 200) return true;
        } catch {
          // not listening yet
        }
        await sleep(100);
      }
      return false;
    },
    async stop() {
      if (child && !exited) {
        child.kill('SIGTERM');
        for (let i = 0; i < 100 && !exited; i++) await sleep(50);
        if (!exited) child.kill('SIGKILL');
        for (let i = 0; i < 40 && !exited; i++) await sleep(50);
      }
    },
    async dispose() {
      await m.stop();
      fs.rmSync(work, { recursive: true, force: true });
    },
    // One MCP tool call; the text of its answer ('' when none).
    async tool(name, args) {
      const r = await fetch(`${base}/mcp`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } }),
      });
      const j = await r.json().catch(() => ({}));
      return j?.result?.content?.[0]?.text || '';
    },
    // A REST read as a local program makes it (no browser headers).
    async get(target) {
      return (await rest({ base }, target)).json || {};
    },
  };
  return m;
}

// stub(): a python3 loopback peer (stub.py); set() replaces its answers,
// requests() lists what it received, clear() forgets them.
export async function stub() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-hooks-stub-'));
  const answers = path.join(dir, 'answers.json');
  const log = path.join(dir, 'requests.jsonl');
  fs.writeFileSync(answers, '{}');
  const child = spawn('python3', [path.join(here, 'stub.py'), answers, log], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve(Number(buf.trim()));
    });
    child.on('exit', () => reject(new Error('stub ended')));
  });
  return {
    port,
    set(table) {
      fs.writeFileSync(answers, JSON.stringify(table));
    },
    // A tool answer with TEXT, as the daemon writes it.
    toolText(text, extra = {}) {
      return JSON.stringify({ jsonrpc: '2.0', id: 1, result: { content: [{ type: 'text', text }], ...extra } });
    },
    requests() {
      if (!fs.existsSync(log)) return [];
      return fs
        .readFileSync(log, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    },
    clear() {
      fs.rmSync(log, { force: true });
    },
    stop() {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A host input of tests/fixtures/hooks with the project folder replaced.
export function fixture(rel, root, edit) {
  let text = fs.readFileSync(path.join(fixtures, rel), 'utf8').replaceAll('/home/dev/proj', root);
  if (edit) {
    const j = JSON.parse(text);
    edit(j);
    text = JSON.stringify(j);
  }
  return text;
}

// run(script, args, { input, env, port }): the script run by bash as a host
// runs it; { code, out, err, ms }.
export function run(script, args, { input = '', env = {}, port, cwd } = {}) {
  const argv = [path.join(scripts, script), ...args];
  if (port !== undefined) argv.push(`--port=${port}`);
  const t0 = process.hrtime.bigint();
  const r = spawnSync('bash', argv, {
    input,
    env: { PATH: process.env.PATH, LANG: 'C.UTF-8', ...env },
    cwd,
    encoding: 'utf8',
    timeout: 30000,
  });
  return { code: r.status, out: r.stdout, err: r.stderr, ms: Number(process.hrtime.bigint() - t0) / 1e6 };
}
