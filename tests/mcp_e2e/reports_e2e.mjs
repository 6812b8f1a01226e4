// End-to-end test of the agents' reports with the real MCP client: a
// conversation made from the recorded Claude Code hook inputs (start, a Read
// through POST /hook); memory_set with a report answers the confirmation line
// and merges the vote into the report of the caller's own session (the
// session the daemon binds the call to, never one the client names in
// "_session"); tasks_report answers that session's report with the vote; the
// hook session's end refreshes its own report; GET reports lists both.
//
// Usage: node reports_e2e.mjs <zorvane program> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker } from './daemon.mjs';
import { rest, startMachine } from '../ui_e2e/machine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('reports_e2e', here);
const counts = checker();
const check = counts.check;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-reports-e2e-'));
const shop = path.join(tmp, 'shop');
fs.mkdirSync(shop);
fs.writeFileSync(path.join(shop, 'main.py'), 'def main():\n    return 1\n');
const hooks = path.join(here, '../fixtures/hooks/claude-code');
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(hooks, name), 'utf8').replaceAll('/home/dev/proj', shop));

const m = await startMachine(bin, { projects: [{ id: 'shop', name: 'shop', path: shop }], prefix: 'zv-reports-e2e-' });
try {
  const { client } = await connectClient(sdk, 'reports-e2e', `${m.base}/mcp?profile=full`);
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

  const saved = await call('memory_set', { agent: 'rex', topic: 'Checkout.Done', summary: 'checkout finished', report: { vote: 8, notes: 'the brief saved reading' } });
  const found = /report r_((?:cc|cx|gm|cu|ag)-[0-9a-f]{8}): vote 8\/10; measured by Zorvane: .* \(kept on this machine; the end of the session refreshes the numbers\)$/m.exec(saved || '');
  check(!!found, 'memory_set answers the confirmation line', saved);
  const caller = found ? found[1] : '';

  const forged = await call('memory_set', { agent: 'rex', topic: 'Checkout.Other', summary: 'other', _session: code, report: { notes: 'not mine' } });
  check(!(forged || '').includes(`report r_${code}:`), "a client's own _session is not used", forged);
  const mine = (await rest(m, `/api/project/shop/reports?op=session&id=${caller}`)).json;
  check(mine && mine.vote === 8 && mine.session === caller, "the caller's session report holds the vote", JSON.stringify(mine));
  const report = await call('tasks_report', { id: caller });
  check(report.startsWith('# Session report (measured by Zorvane)\n\n## ') && report.includes('| Vote (agent) | 8/10 |') && !report.includes('Vote and notes: add them'), 'tasks_report answers the session report', report);

  const end = await call('session_hook', { event: 'end', agent_type: 'claude-code', hook: fixture('session-end-logout.json') });
  check(end && end.startsWith('ok'), 'session_hook end', end);
  const hookReport = (await rest(m, `/api/project/shop/reports?op=session&id=${code}`)).json;
  check(hookReport && hookReport.work && hookReport.work.ended === true && hookReport.work.reads === 1, "the hook session's report is refreshed at its end", JSON.stringify(hookReport));
  const list = (await rest(m, '/api/project/shop/reports?days=1')).json;
  const ids = (list && list.reports.map((r) => r.id)) || [];
  check(ids.includes(`r_${code}`) && ids.includes(`r_${caller}`) && !list.reports.some((r) => r.session === code && r.notes === 'not mine'), 'GET reports lists both', JSON.stringify(ids));
  await client.close();
} finally {
  await m.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(counts.failures ? 1 : 0);
