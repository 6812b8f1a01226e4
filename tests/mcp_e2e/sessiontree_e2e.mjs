// End-to-end test of the session tree and the session deletion against the
// daemon: a conversation made from the recorded Claude Code hook inputs
// (start through the MCP session_hook tool, a Read through POST /hook); the
// route GET /api/project/{id}/session-tree as JSON and as text, its refusals
// and its cache; the words `session-tree` and `session delete` as processes;
// DELETE /api/agents/sessions/<code> with a dry run, from loopback only.
//
// Usage: node sessiontree_e2e.mjs <zorvane program> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker } from './daemon.mjs';
import { rest, startMachine } from '../ui_e2e/machine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('sessiontree_e2e', here);
const counts = checker();
const check = counts.check;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-sessiontree-e2e-'));
const shop = path.join(tmp, 'shop');
fs.mkdirSync(shop);
fs.writeFileSync(path.join(shop, 'main.py'), 'def main():\n    return 1\n');
const hooks = path.join(here, '../fixtures/hooks/claude-code');
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(hooks, name), 'utf8').replaceAll('/home/dev/proj', shop));

const m = await startMachine(bin, { projects: [{ id: 'shop', name: 'Shop', path: shop }], prefix: 'zv-sessiontree-e2e-' });
const cli = (...args) => spawnSync(bin, args, { env: m.env, encoding: 'utf8' });
try {
  const { client } = await connectClient(sdk, 'sessiontree-e2e', `${m.base}/mcp?profile=full`);
  const call = async (name, args) => textOf(await client.callTool({ name, arguments: { root: shop, ...args } }));
  const start = await call('session_hook', { event: 'start', agent_type: 'claude-code', hook: fixture('session-start-startup.json') });
  check(start && start.startsWith('ok'), 'session_hook start', start);
  for (const [event, file] of [['pre', 'pre-read.json'], ['post', 'post-read.json']]) {
    const r = await rest(m, '/hook', {
      method: 'POST',
      body: fixture(file),
      headers: { 'X-Zorvane-Root': shop, 'X-Zorvane-Event': event, 'X-Zorvane-Agent-Type': 'claude-code', 'X-Zorvane-TS': String(Date.now() / 1000) },
    });
    check(r.status === 200, `POST /hook ${event} Read`, `${r.status} ${r.text}`);
  }
  const listed = (await rest(m, `/api/agents/sessions?root=${encodeURIComponent(shop)}`)).json;
  const sessions = (listed && (listed.sessions || listed)) || [];
  const code = (Array.isArray(sessions) && sessions.find((s) => s.agent_type === 'claude-code')?.id) || '';
  check(/^cc-[0-9a-f]{8}$/.test(code), 'the conversation is a session', JSON.stringify(listed));

  // The route.
  const tree = await rest(m, '/api/project/shop/session-tree');
  const day = tree.json && tree.json.days && tree.json.days[0];
  check(tree.status === 200 && tree.json.project === 'Shop' && day && day.sessions.some((s) => s.id === code), 'the tree holds the session under the display name', tree.text.slice(0, 600));
  const again = await rest(m, '/api/project/shop/session-tree?day=today');
  check(again.json && again.json.cached === true, 'a second GET within the window is cached', again.text.slice(0, 200));
  const text = await rest(m, '/api/project/shop/session-tree?format=TEXT');
  check(text.status === 200 && text.headers['content-type'] === 'text/plain; charset=utf-8' && text.text.includes(code) && !text.text.trimStart().startsWith('{'), 'format=TEXT answers the text form', text.text);
  for (const [target, method, status, msg] of [
    ['/api/project/shop/session-tree', 'POST', 405, 'GET only'],
    ['/api/project/shop/session-tree?day=Today', 'GET', 400, 'day must be YYYY-MM-DD'],
    ['/api/project/shop/session-tree?day=2025-02-30', 'GET', 400, 'day must be YYYY-MM-DD'],
  ]) {
    const r = await rest(m, target, { method });
    check(r.status === status && r.json && r.json.error === msg, `${method} ${target} → ${status}`, `${r.status} ${r.text}`);
  }

  // The word session-tree.
  const words = cli('session-tree', 'shop');
  check(words.status === 0 && words.stdout.length > 0 && !words.stdout.trimStart().startsWith('{'), 'session-tree prints the text form', words.stdout + words.stderr);
  const asJson = cli('session-tree', 'shop', '--format=json', '--verbose');
  let parsed;
  try {
    parsed = JSON.parse(asJson.stdout);
  } catch {
    parsed = undefined;
  }
  check(asJson.status === 0 && parsed && parsed.project === 'Shop', 'session-tree --format=json prints the JSON', asJson.stdout.slice(0, 300));
  const usage = cli('session-tree');
  check(usage.status === 1 && usage.stdout.startsWith('usage: zorvane session-tree <projectid>'), 'session-tree without words prints its usage', usage.stdout);

  // The deletion.
  const sdel = (q) => rest(m, `/api/agents/sessions/${code}?${q}`, { method: 'DELETE' });
  let r = await sdel('project=shop&dry_run=1');
  check(r.status === 409 && r.json.error.startsWith(`session ${code} is still active`), 'a live session is refused', r.text);
  r = await rest(m, '/api/agents/sessions/cc-0123ABCD?project=nope', { method: 'DELETE' });
  check(r.status === 400 && r.json.error === 'not a session code', 'a bad code is refused before the project', r.text);
  r = await rest(m, `/api/agents/sessions/${code}`, { method: 'DELETE' });
  check(r.status === 400 && r.json.error === 'project is required', 'a project is required', r.text);
  r = await rest(m, `/api/agents/sessions/${code}?project=nope`, { method: 'DELETE' });
  check(r.status === 404 && r.json.error === 'unknown project', 'an unknown project', r.text);
  const far = await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: m.port, path: `/api/agents/sessions/${code}?project=shop&force=1`, method: 'DELETE', localAddress: '127.0.0.2' }, (res) => {
      let b = '';
      res.on('data', (c) => (b += c));
      res.on('end', () => resolve({ status: res.statusCode, text: b }));
    });
    req.on('error', (e) => resolve({ status: 0, text: String(e) }));
    req.end();
  });
  // The local API guard refuses it before the route (401); the route's own
  // test answers 403 for a caller that passed the guard some other way.
  check(far.status === 401 || (far.status === 403 && far.text.includes('session delete is only accepted from 127.0.0.1')), 'a caller from 127.0.0.2 is refused', `${far.status} ${far.text}`);

  const unknown = cli('session', 'delete', 'shop', code, '--nope');
  check(unknown.status === 1 && unknown.stdout === '[zorvane] session: unknown option --nope\n', 'session delete: unknown option', unknown.stdout);
  const help = cli('session');
  check(help.status === 1 && help.stdout.startsWith('usage: zorvane session delete <projectid> <code> [--dry-run] [--force] [--json]\n'), 'session: usage', help.stdout);
  const dry = cli('session', 'delete', 'shop', code, '--dry-run', '--force');
  const first = dry.stdout.split('\n')[0];
  check(dry.status === 0 && new RegExp(`^session ${code} dry run, nothing deleted: — \\d+ rows \\(${code}\\)$`).test(first) && /\n {2}agent_sessions {7}1\n/.test(dry.stdout), 'session delete --dry-run prints the counts', dry.stdout + dry.stderr);
  const dryJson = cli('session', 'delete', 'shop', code, '--dry-run', '--force', '--json');
  const dj = JSON.parse(dryJson.stdout);
  check(dj.dry_run === true && dj.sessions[0] === code && Object.keys(dj.removed).length === 14, 'session delete --json prints the answer', dryJson.stdout);
  const still = (await rest(m, `/api/agents/sessions?root=${encodeURIComponent(shop)}`)).json;
  check(JSON.stringify(still).includes(code), 'the dry run changed nothing', JSON.stringify(still));
  r = await sdel('project=shop&force=1');
  check(r.status === 200 && r.json.dry_run === false && r.json.total === dj.total && JSON.stringify(r.json.removed) === JSON.stringify(dj.removed), 'the deletion removes what the dry run counted', `${r.text} vs ${dryJson.stdout}`);
  const gone = (await rest(m, `/api/agents/sessions?root=${encodeURIComponent(shop)}`)).json;
  check(!JSON.stringify(gone).includes(code), 'the session is gone from the list', JSON.stringify(gone));
  const after = (await rest(m, '/api/project/shop/session-tree')).json;
  check(after && after.cached !== true && !(after.days[0].sessions || []).some((s) => s.id === code), 'the tree is rebuilt without it', JSON.stringify(after).slice(0, 400));
  await client.close();
} finally {
  await m.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(counts.failures ? 1 : 0);
