// The start-up the MCP end-to-end tests share: a machine of its own
// (machineEnv: ProgramData, HOME, XDG_*), the projects written below it and
// registered, zorvane.cfg on a free port of 127.0.0.1, the daemon started and
// waited for until GET /mcp answers, and stopped again.
//
//   const d = await startDaemon(bin, { prefix, projects: [{ id, files: { 'lib/a.go': '…' } }] });
//   d.up, d.base, d.work, d.root(id), d.output(), d.exited(), d.kill(sig), await d.stop()
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, machineEnv } from '../ui_e2e/machine.mjs';
import { waitBound } from '../testing/bounds.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A check list that prints "ok"/"FAIL" lines and counts the failures.
export function checker() {
  const c = {
    failures: 0,
    check(cond, what, detail) {
      if (cond) {
        console.log(`ok   ${what}`);
      } else {
        c.failures++;
        console.log(`FAIL ${what}${detail !== undefined ? `\n     ${String(detail).slice(0, 2000)}` : ''}`);
      }
    },
  };
  return c;
}

export async function startDaemon(bin, { prefix = 'zv-mcp-e2e-', projects = [] } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = machineEnv(work);
  const list = [];
  for (const p of projects) {
    const root = path.join(work, p.id);
    for (const [rel, body] of Object.entries(p.files || {})) {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), body);
    }
    fs.mkdirSync(root, { recursive: true });
    list.push({ id: p.id, name: p.name || p.id, path: root });
  }
  const where = spawnSync(bin, ['where'], { env, encoding: 'utf8' });
  const state = where.stdout.trim();
  if (where.status !== 0 || !state) throw new Error(`"zorvane where" failed: ${where.stderr}`);
  fs.mkdirSync(state, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(state, 'zorvane.projects.json'), JSON.stringify({ projects: list }, null, 2), {
    mode: 0o600,
  });
  const port = await freePort();
  fs.writeFileSync(path.join(state, 'zorvane.cfg'), JSON.stringify({ port: String(port) }), { mode: 0o600 });

  let out = '';
  let exited = false;
  const daemon = spawn(bin, ['start'], { env, cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  daemon.stdout.on('data', (d) => (out += d));
  daemon.stderr.on('data', (d) => (out += d));
  daemon.on('exit', () => (exited = true));
  const base = `http://127.0.0.1:${port}`;

  const d = {
    work,
    env,
    port,
    base,
    up: false,
    root: (id) => path.join(work, id),
    output: () => out,
    exited: () => exited,
    // Sends the daemon a signal (the stop tests).
    kill: (signal) => daemon.kill(signal),
    async stop() {
      if (!exited) {
        daemon.kill('SIGTERM');
        for (let i = 0; i < 100 && !exited; i++) await sleep(50);
        if (!exited) daemon.kill('SIGKILL');
      }
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
  for (const end = Date.now() + waitBound(30000); Date.now() < end && !exited; ) {
    try {
      const r = await fetch(`${base}/mcp`);
      if (r.status === 200) {
        d.up = true;
        break;
      }
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  return d;
}
