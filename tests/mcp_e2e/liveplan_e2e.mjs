// End-to-end test of the live planner against the test-only program with a
// person signed in: a conversation made from the recorded Claude Code hook
// inputs (its start and prompt through session_hook, a Read through POST
// /hook), then memory_get with the prompt as a real MCP client sends it: the
// plan line comes first, the personal task turns in_progress (GET
// mytasks/P-1) with a "taken" event on the timeline, the session's start
// memory carries the plan line, and the session's end
// records the "work on" event.
//
// Usage: node liveplan_e2e.mjs <zorvane_testbuild program> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker, sleep } from './daemon.mjs';
import { rest, startMachine } from '../ui_e2e/machine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('liveplan_e2e', here);
const counts = checker();
const check = counts.check;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-liveplan-e2e-'));
const shop = path.join(tmp, 'shop');
fs.mkdirSync(shop);
fs.writeFileSync(path.join(shop, 'main.py'), 'def main():\n    return 1\n');
const hooks = path.join(here, '../fixtures/hooks/claude-code');
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(hooks, name), 'utf8').replaceAll('/home/dev/proj', shop));

const PROMPT = 'continue P-1 please, the parser needs its error messages';
const LINE =
  'Zorvane plan: you are working on P-1 Parser rework (U, 0%) — named in the prompt. Report to the plan with ' +
  'task_update {task, message, pct} (or task_progress); a different choice from the plan: task_update {task, ' +
  'variation}; a change of your plan: task_update {task, start, hours, todo, reason}; done: task_propose_done. ' +
  'Another task: task_take it.';

const m = await startMachine(bin, { projects: [{ id: 'shop', name: 'shop', path: shop }], prefix: 'zv-liveplan-me-', env: { ZVTEST_SIGNED_IN: 'me@x.io' } });
try {
  const { client } = await connectClient(sdk, 'liveplan-e2e', `${m.base}/mcp?profile=full`);
  const call = async (name, args) => textOf(await client.callTool({ name, arguments: { root: shop, ...args } }));
  const events = async () => (await rest(m, '/api/project/shop/events?kind=task&limit=100')).json?.events || [];

  const created = await call('task_create', { title: 'Parser rework', agent: 'rex' });
  check(created.startsWith('P-1 created'), 'a personal task P-1', created);

  const start = await call('session_hook', { event: 'start', agent_type: 'claude-code', hook: fixture('session-start-startup.json') });
  check(start && start.startsWith('ok'), 'session_hook start', start);
  const prompt = { ...fixture('prompt.json'), prompt: PROMPT };
  await call('session_hook', { event: 'prompt', agent_type: 'claude-code', hook: prompt });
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
  const me = Array.isArray(sessions) ? sessions.find((s) => s.provider_session === prompt.session_id) : undefined;
  check(!!me, 'the conversation is a session', JSON.stringify(listed));
  const code = me?.id || '';

  const answer = await call('memory_get', { agent: code, brief: true, query: PROMPT });
  check(answer.split('\n')[0] === LINE, 'memory_get answers the plan line first', answer.split('\n')[0]);
  const again = await call('memory_get', { agent: code, brief: true, query: 'and the lexer too' });
  check(!again.startsWith('Zorvane plan:'), 'a bound session is not told again', again.split('\n')[0]);

  const startText = await call('memory_get', { agent: code, start_source: 'startup', start_model: 'claude-sonnet-4-5' });
  check((startText || '').split('\n').includes(LINE), 'the start memory of the bound session carries the plan line', startText);

  const task = (await rest(m, '/api/project/shop/mytasks/P-1')).json;
  check(task?.task?.status === 'in_progress' && task.task.taken_by === me?.name, 'P-1 in progress, taken by the session', JSON.stringify(task?.task));
  const hist = (task?.history || []).map((h) => `${h.field}:${h.new}`);
  check(hist.includes('status:in_progress'), 'the status move is in the history', JSON.stringify(hist));
  const taken = (await events()).find((e) => e.action === 'taken' && e.session === code);
  check(taken?.summary === `${me?.name} works on P-1 Parser rework (Zorvane: named in the prompt)`, 'the "taken" event', JSON.stringify(taken));

  const end = await call('session_hook', { event: 'end', agent_type: 'claude-code', hook: fixture('session-end-logout.json') });
  check(end && end.startsWith('ok'), 'session_hook end', end);
  let measure;
  for (let i = 0; i < 200 && !measure; i++) {
    measure = (await events()).find((e) => e.action === 'measure');
    if (!measure) await sleep(50);
  }
  check(measure?.summary === 'Zorvane: work on P-1 Parser rework 1 min — session ended', 'the "work on" event at the end', JSON.stringify(measure));
  await client.close();
} finally {
  await m.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(counts.failures ? 1 : 0);
