// End-to-end test of the agents' task tools with the real MCP client over
// Streamable HTTP against the test-only program: one table of (tool,
// arguments, expected answer or refusal, fields afterwards) on personal tasks
// with a person signed in (ZVTEST_SIGNED_IN), checked through GET
// mytasks/{id} (task and history) and the timeline; then, with a team from
// ZVTEST_TEAM_FIXTURE, the same tools on team tasks (the tasks of an outside
// tracker are the in-process tests', which place them in the store).
//
// Usage: node tasktools_e2e.mjs <zorvane_testbuild program> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker } from './daemon.mjs';
import { rest, startMachine } from '../ui_e2e/machine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('tasktools_e2e', here);
const counts = checker();
const check = counts.check;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-tasktools-e2e-'));
const shop = path.join(tmp, 'shop');
fs.mkdirSync(shop);
fs.writeFileSync(path.join(shop, 'main.py'), 'def main():\n    return 1\n');
const projects = [{ id: 'shop', name: 'shop', path: shop }];

const MOVE = 'Move it with task_take / task_progress / task_propose_done; edit it with task_update.';
const LINKED = "linked (shown in the task's Code section and on its REAL lane).";

// Runs the rows on one connected client: each row's answer, then its fields.
async function runRows(m, client, rows, taskOf) {
  for (const r of rows) {
    let text;
    try {
      text = textOf(await client.callTool({ name: r.tool, arguments: { root: shop, ...r.args } }));
    } catch (e) {
      text = `JSON-RPC error: ${e.message}`;
    }
    const want = r.want;
    const ok = want instanceof RegExp ? want.test(text || '') : text === want;
    check(ok, `${r.tool} ${JSON.stringify(r.args)}`, `got: ${text}\nwant: ${want}`);
    if (r.fields) {
      const [ref, fields] = r.fields;
      const t = await taskOf(ref);
      for (const [k, v] of Object.entries(fields))
        check(JSON.stringify(t && t[k]) === JSON.stringify(v), `  ${ref}.${k} = ${JSON.stringify(v)}`, JSON.stringify(t && t[k]));
    }
  }
}

async function personal() {
  const m = await startMachine(bin, { projects, prefix: 'zv-tasktools-me-', env: { ZVTEST_SIGNED_IN: 'me@x.io' } });
  try {
    const { client } = await connectClient(sdk, 'tasktools-e2e', `${m.base}/mcp?profile=full&agent=rex`);
    const taskOf = async (ref) => (await rest(m, `/api/project/shop/mytasks/${ref}`)).json?.task;
    const rows = [
      {
        tool: 'task_create',
        args: { title: 'Docs', status: 'in_progress', description: 'two\nlines' },
        want: `P-1 created (in your personal plan on this computer, status in_progress). ${MOVE}`,
        fields: ['P-1', { status: 'in_progress', taken_by: 'rex', origin: 'agent', source: 'personal', description: 'two lines' }],
      },
      { tool: 'task_progress', args: { task: 'P-1', percent: 101 }, want: 'error: percent is required, 0-100' },
      {
        tool: 'task_progress',
        args: { task: 'P-1', percent: '40' },
        want: 'error: bad arguments: percent: expected a whole number, got a string',
      },
      {
        tool: 'task_progress',
        args: { task: '#P-1', percent: 40, note: 'parser' },
        want: 'P-1 at 40% (0 file(s) recorded).',
        fields: ['P-1', { progress_agent: 40, progress_note: 'parser', progress_by: 'rex' }],
      },
      {
        tool: 'task_update',
        args: { task: 'P-1', message: 'api done', pct: 60 },
        want: 'P-1 updated: progress_agent, updates.',
        fields: ['P-1', { progress_agent: 60 }],
      },
      { tool: 'task_update', args: { task: 'P-1', status: 'done' }, want: 'error: only the person confirms a task as done: use task_propose_done' },
      { tool: 'task_link', args: { task: 'P-1', kind: 'PR', value: '42' }, want: `P-1: pr 42 ${LINKED}` },
      { tool: 'task_link', args: { task: 'P-1', kind: 'tag', value: 'v1' }, want: 'error: kind "tag": branch, commit or pr' },
      { tool: 'task_subtask_add', args: { task: 'P-1', title: 'Tests' }, want: 'Sub-task P-2 added under P-1.' },
      { tool: 'task_take', args: { task: 'P-2' }, want: /^P-2 is in progress\. .* Your plan is not set: set it now with task_update \{task, user_start, user_due, estimate\}\.$/ },
      {
        tool: 'task_propose_done',
        args: { task: 'P-2' },
        want: 'P-2 proposed as done: waiting for the person to confirm it (or send it back).',
        fields: ['P-2', { status: 'proposed_done', progress_agent: 100 }],
      },
      { tool: 'task_take', args: { task: 'P-9' }, want: "error: no task P-9 in this project's plan" },
      { tool: 'task_take', args: {}, want: 'error: task is required (the key, e.g. T-12)' },
    ];
    await runRows(m, client, rows, taskOf);

    const got = (await rest(m, '/api/project/shop/mytasks/P-1')).json;
    const fields = (got?.history || []).map((h) => h.field);
    check(fields[0] === 'created' && fields.includes('progress_agent') && fields.includes('links'), 'P-1 history: created, progress_agent, links', JSON.stringify(got?.history));
    check((got?.history || []).every((h) => h.actor === 'rex'), 'every history row names the agent', JSON.stringify(got?.history));
    const ev = (await rest(m, '/api/project/shop/events?kind=task&limit=50')).json?.events || [];
    const actions = ev.map((e) => e.action);
    for (const a of ['created', 'progress', 'linked', 'taken', 'proposed'])
      check(actions.includes(a), `timeline holds a "${a}" event`, JSON.stringify(actions));
    check(ev.some((e) => e.summary === 'rex moved P-1 to 60%: api done' && e.agent === 'rex'), 'the update event names the agent and the message', JSON.stringify(ev.map((e) => e.summary)));
    await client.close();
  } finally {
    await m.stop();
  }
}

async function team() {
  const fixture = path.join(tmp, 'team.json');
  fs.writeFileSync(
    fixture,
    JSON.stringify({
      team: { id: 'team1', name: 'Team' },
      members: [
        { user_id: 'u-own', email: 'own@x.io', role: 'owner' },
        { user_id: 'u-ann', email: 'ann@x.io', role: 'member' },
      ],
      folders: { [shop]: 'tp1' },
      me: 'own@x.io',
    }),
  );
  const m = await startMachine(bin, { projects, prefix: 'zv-tasktools-team-', env: { ZVTEST_TEAM_FIXTURE: fixture } });
  try {
    const post = (body) => rest(m, '/api/project/shop/tasks', { method: 'POST', body });
    for (const body of [
      { title: 'Mine from the app', assignee_email: 'own@x.io' },
      { title: "Ann's", assignee_email: 'ann@x.io' },
    ]) {
      const r = await post(body);
      check(r.status === 200, `POST tasks ${body.title}`, r.text);
    }
    const { client } = await connectClient(sdk, 'tasktools-e2e-team', `${m.base}/mcp?profile=full&agent=rex`);
    const taskOf = async (ref) => (await rest(m, `/api/project/shop/tasks/${ref}`)).json?.task;
    const hint = '. With task_update you can set YOUR plan on it (user_start, user_due, estimate); move it with task_take, task_progress, task_subtask_add, task_propose_done';
    const rows = [
      {
        tool: 'task_create',
        args: { title: 'Unplanned', start_date: '2026-05-04', due_date: '2026-05-08' },
        want: `T-3 created (assigned to you, marked unplanned; the manager sees it, status open). ${MOVE}`,
        fields: ['T-3', { source: 'zorvane', origin: 'agent', assignee_email: 'own@x.io', user_start: '2026-05-04', user_due: '2026-05-08' }],
      },
      { tool: 'task_take', args: { task: 'T-2' }, want: 'error: T-2 is assigned to ann@x.io, not to you' },
      { tool: 'task_update', args: { task: 'T-1', title: 'x' }, want: `error: T-1 was created in the app by own@x.io: its plan (title) is theirs${hint}` },
      {
        tool: 'task_update',
        args: { task: 'T-3', due_date: '2026-05-09', reason: 'client asked' },
        want: 'T-3 updated: due_date, user_due, user_plan_log.',
        fields: ['T-3', { due_date: '2026-05-09', user_due: '2026-05-09' }],
      },
      { tool: 'task_take', args: { task: 'T-1', user_start: '2026-05-01' }, want: /^T-1 is in progress\. Report every step with task_progress \(percent\), propose it done with task_propose_done\.$/, fields: ['T-1', { status: 'in_progress', user_start: '2026-05-01' }] },
    ];
    await runRows(m, client, rows, taskOf);
    const ev = (await rest(m, '/api/project/shop/events?kind=task&limit=50')).json?.events || [];
    check(ev.some((e) => e.summary === 'rex created T-3 Unplanned (unplanned)'), 'the creation is on the timeline', JSON.stringify(ev.map((e) => e.summary)));
    await client.close();
  } finally {
    await m.stop();
  }
}

try {
  await personal();
  await team();
} catch (e) {
  counts.failures++;
  console.log(`FAIL exception: ${e.stack || e}`);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(counts.failures ? 1 : 0);
