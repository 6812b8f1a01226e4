// The start-up the MCP end-to-end scripts share: a temporary machine
// (ProgramData, HOME, XDG_*), one registered fixture project, a free port on
// 127.0.0.1 and the daemon binary started on it.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, machineEnv } from '../ui_e2e/machine.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A check counter printing "ok"/"FAIL" lines.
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

// Starts the daemon over a new machine whose project `id` holds `files`
// (relative path -> text). Exits the process with 1 when the machine cannot
// be prepared. The result: { work, env, proj, port, base, daemon, output(),
// exited(), waitUp(), stop() }.
export async function startDaemon(bin, { label, id = 'shop', files = {} }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `zv-${label}-`));
  const env = machineEnv(work);
  const proj = path.join(work, id);
  fs.mkdirSync(proj, { recursive: true });
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(proj, rel)), { recursive: true });
    fs.writeFileSync(path.join(proj, rel), text);
  }
  const where = spawnSync(bin, ['where'], { env, encoding: 'utf8' });
  const state = where.stdout.trim();
  if (where.status !== 0 || !state) {
    console.error(`${label}: "zorvane where" failed: ${where.stderr}`);
    process.exit(1);
  }
  fs.mkdirSync(state, { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    path.join(state, 'zorvane.projects.json'),
    JSON.stringify({ projects: [{ id, name: id, path: proj }] }, null, 2),
    { mode: 0o600 },
  );
  const port = await freePort();
  fs.writeFileSync(path.join(state, 'zorvane.cfg'), JSON.stringify({ port: String(port) }), {
    mode: 0o600,
  });

  let out = '';
  let exited = false;
  const daemon = spawn(bin, ['start'], { env, cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  daemon.stdout.on('data', (d) => (out += d));
  daemon.stderr.on('data', (d) => (out += d));
  daemon.on('exit', () => (exited = true));
  const base = `http://127.0.0.1:${port}`;

  return {
    work,
    env,
    proj,
    port,
    base,
    daemon,
    output: () => out,
    exited: () => exited,
    // True once GET /mcp answers 200 (at most 30 s).
    async waitUp() {
      for (let i = 0; i < 300 && !exited; i++) {
        try {
          const r = await fetch(`${base}/mcp`);
          if (r.status === 200) return true;
        } catch {
          // not listening yet
        }
        await sleep(100);
      }
      return false;
    },
    // SIGTERM (SIGKILL after 5 s) and the machine removed.
    async stop() {
      if (!exited) {
        daemon.kill('SIGTERM');
        for (let i = 0; i < 100 && !exited; i++) await sleep(50);
        if (!exited) daemon.kill('SIGKILL');
      }
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}
