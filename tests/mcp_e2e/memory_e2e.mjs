// End-to-end test of memory_get (and the old name code_memory) with the real
// MCP client (the SDK's StreamableHTTPClientTransport) against the daemon
// binary: memories, journal checkpoints, decision notes and code maps are
// written through memory_set over MCP, then read back through every answer
// of memory_get.
//
// Usage: node memory_e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { rest } from '../ui_e2e/machine.mjs';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker, sleep, startDaemon } from './daemon.mjs';
import { waitBound } from '../testing/bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('memory_e2e', here);
const counts = checker();
const check = counts.check;

const version = spawnSync(bin, ['version'], { encoding: 'utf8' }).stdout || '';
const stamp = (version.match(/(\d+)\.(\d+)/) || [null, '4', '14']).slice(1, 3).join('.');

const d = await startDaemon(bin, {
  prefix: 'zv-memget-e2e-',
  projects: [
    {
      id: 'shop',
      files: {
        'lib/greet.go':
          'package lib\n\n// Greet returns a greeting for a name.\nfunc Greet(name string) string {\n' +
          '\treturn "hello " + name\n}\n',
      },
    },
  ],
});
const root = d.root('shop');
const reportLine =
  '\nIn your last memory_set add report: {vote 1-10, notes}; Zorvane measures the rest of your session report.\n';

function lines(s) {
  return (s || '').split('\n');
}

async function main() {
  check(d.up, 'daemon answers GET /mcp', d.output());
  if (!d.up) return;
  const { client } = await connectClient(sdk, 'memget-e2e', `${d.base}/mcp`);
  const call = async (name, args) =>
    textOf(await client.callTool({ name, arguments: { root, agent: 'ann', ...args } }));
  const get = (args = {}) => call('memory_get', args);
  const set = async (args) => {
    const t = await call('memory_set', args);
    const m = /^memory saved: (m_\d+)/.exec(t || '');
    if (!m) throw new Error(`memory_set failed: ${t}`);
    return { id: m[1], text: t };
  };

  for (const end = Date.now() + waitBound(20000); Date.now() < end; ) {
    const q = await call('code_query', { query: 'Greet' });
    if (q && q.includes('lib/greet.go')) break;
    await sleep(100);
  }

  const empty = await get();
  check(empty && empty.endsWith(reportLine), 'no arguments on an empty memory: the resume ends in the report line', empty);

  const a = await set({
    summary: 'greet work',
    topic: 'Shop.Greet',
    next: 'add tests',
    files: ['lib/greet.go'],
    decisions: [{ title: 'keep Greet', why: 'callers use it' }],
    codemaps: [{ label: 'greetings', symbols: ['Greet'] }],
  });
  const evID = (/checkpoint (ev_\d+)/.exec(a.text) || [])[1];
  const noteID = (/decision (n_\d+)/.exec(a.text) || [])[1];
  const b = await set({ summary: 'billing work', topic: 'Shop.Billing' });

  const resume = await get();
  check(
    resume && resume.startsWith(`memory ${b.id} [`) && resume.endsWith(reportLine),
    'no arguments: the newest memory first, the report line last',
    resume,
  );
  const topic = await get({ topic: 'Shop.Greet' });
  check(
    topic && topic.startsWith(`memory ${a.id} [`) && topic.includes('greet work') && !topic.includes(b.id),
    'a topic alone gives that topic resume, not a listing',
    topic,
  );

  // Listings.
  check((await get({ query: 'greet work' })).startsWith('1 memory, newest first\n'), '"1 memory"');
  await set({ summary: 'greet work again', topic: 'Shop.Greet' });
  check((await get({ query: 'greet work' })).startsWith('2 memories, newest first\n'), '"2 memories"');
  for (let i = 0; i < 22; i++) await set({ summary: `bulk note ${i}`, topic: 'Shop.Bulk' });
  const l50 = await get({ query: 'bulk note', limit: 50 });
  check(l50.startsWith('5 memories, newest first\n'), 'limit 50 lists 5', lines(l50)[0]);
  const l20 = await get({ query: 'bulk note', limit: 20 });
  check(l20.startsWith('20 memories, newest first\n'), 'limit 20 lists 20', lines(l20)[0]);
  const withJournal = await get({ query: 'greet' });
  check(withJournal.includes('journal record(s) (POST /set events'), 'a query listing adds journal matches', withJournal);

  // Superseded records only with a history kind.
  const old = await set({ summary: 'tax rule seven', topic: 'Shop.Tax' });
  const fresh = await set({ summary: 'tax rule eight', topic: 'Shop.Tax', payload: { supersedes: [old.id] } });
  const cur = await get({ query: 'tax rule' });
  check(cur.startsWith('1 memory') && cur.includes(`memory ${fresh.id}`) && !cur.includes(`memory ${old.id}`), 'a superseded record is left out', cur);
  const hist = await get({ query: 'tax rule', kind: 'history' });
  check(
    hist.startsWith('2 memories') && hist.includes(`SUPERSEDED by ${fresh.id}`),
    'kind history shows it with its history note',
    hist,
  );

  // Timeline.
  const tl = await get({ events: true, kind: 'brief' });
  check(tl && tl.startsWith('timeline: '), 'events with kind brief gives the timeline, not the agent brief', tl);
  const tlAll = await get({ events: true, limit: 3 });
  check(/^timeline: 3 event\(s\), newest first\n/.test(tlAll), 'events with limit 3 lists 3 events', tlAll);

  // Records by id.
  const mem = await get({ id: a.id });
  check(mem.startsWith(`memory ${a.id} [`) && mem.includes('"next": "add tests"'), 'the id of a memory: card and payload', mem);
  const ev = await get({ id: evID });
  check(evID && ev.includes(evID) && ev.includes('Shop.Greet'), 'the id of a journal event', ev);
  const note = await get({ id: noteID });
  check(noteID && note.includes(noteID) && note.includes('keep Greet'), 'the id of a note', note);
  const rec = await rest({ base: d.base }, `/api/project/shop/memory/${a.id}`);
  const memJSON = (rec.json && (rec.json.record || rec.json)) || {};
  const cmID = ((memJSON.children || {}).codemaps || [])[0];
  const cm = await get({ id: cmID || 'cm_missing' });
  check(cmID && cm.includes(cmID) && cm.includes('greetings'), 'the id of a code map', `${rec.status} ${rec.text.slice(0, 300)} ${cm}`);
  const evs = await rest({ base: d.base }, '/api/project/shop/events?limit=1');
  const list = evs.json && (Array.isArray(evs.json) ? evs.json : evs.json.events);
  const eID = list && list[0] && list[0].id;
  const e = await get({ id: eID || 'e_missing' });
  check(eID && e.includes(eID), 'the id of a timeline event', `${eID}: ${e}`);
  check(
    (await get({ id: 'e_nothing' })) ===
      'no record with id e_nothing (ids are exact; memory_get{query} or memory_get{events:true} to list what exists).',
    'the id of nothing',
  );

  // The project-memory block.
  const block = await get({ brief_block: true });
  const want = [
    '## Zorvane project memory',
    '',
    `Zorvane ${stamp} (MCP server "zorvane"): every tool takes root = the absolute path of this project folder and agent = your short stable codename. The memory is not in this file: it reaches you as a message (plugin hooks); memory_get with no arguments returns it again.`,
    '- Start: work from the AGENT BRIEF you were given (task, claims, documents, decisions, traps, facts, FILE INDEX, code of the task). A repeated memory_get answers "already in your context": do not ask again; memory_get with query or topic for more.',
    '- Find code: code_query (symbols), code_context (one symbol and what it calls), then read only the range you need. Edit with your own tools: the plugin locks the file around each edit; refused = someone else is on it.',
    '- Claim your files before editing: zorvane claim <project> <path>... (or POST /api/project/<id>/claim); a warning names the agent already there: coordinate with agents_msg, never override. Release at the end.',
    '- Plan: task_take when you start a task (sets your plan: user_start, user_due, estimate), task_progress as you go (percent and note; health issue or replan needs a note), task_propose_done at the end (the person confirms).',
    '- task_update: message and pct = a dated note on the plan; variation = "chose X instead of Y"; a changed plan needs reason. A task you create is a proposal the person confirms or merges. The manager plan (M) is read-only for you.',
    '- Documents: memory_set payload {doc:{topic, sections:{summary, flow, rules, decisions, traps, files}}}; send only the sections that change, null retracts one.',
    '- Decisions {what, why}: correct an earlier one with supersedes:["<id>"], withdraw with op:"retract" and a reason; never delete.',
    '- Traps and facts name the SYMBOL and its words (symbols:["Name"], keywords:[...]), never a file or a line number: every read resolves them against the live index; a symbol marked gone must be checked before you trust the sentence.',
    '- Other agents: agents_msg (post or list, to optional, lives one hour). People: notes_get and notes_set (todos, forms, notes).',
    '- Projects: to add, rename or move a project use zorvane project add|rename|move (the person confirms it from the bell of the app); removing a project is the person\'s only.',
    '- End, after your commits: ONE memory_set with summary (required), status, next, traps, decisions, facts, files (names only) and report {vote out of ten, notes: tools that helped, failed or were missing, reads you did by hand because Zorvane was not enough}.',
    '- Zorvane computes the numbers (steps, reads, tokens, cost) from the Timeline, which records every tool call and every Read: do not write them, and say honestly what Zorvane could not do.',
  ].join('\n');
  check(block === want, `brief_block is the 15-line block with the stamp ${stamp}`, block);

  // The prompt brief in its least form, the agent brief.
  const prompt = await get({ brief: true, query: 'fix the greeting' });
  check(prompt !== undefined && !/not available/.test(prompt), 'a prompt brief answers the prompt memory, no not-available line', prompt);
  const agentBrief = await get({ kind: 'brief' });
  check(agentBrief.startsWith('=== AGENT BRIEF: '), 'kind brief gives the agent brief', agentBrief);

  // The doc head in front of a topic answer, not with kind brief.
  await call('memory_set', { payload: { doc: { topic: 'Shop.Docs', sections: { summary: 'how the shop greets' } } } });
  await set({ summary: 'docs work', topic: 'Shop.Docs' });
  const withDoc = await get({ topic: 'Shop.Docs' });
  const docAt = withDoc.indexOf('how the shop greets');
  const cardAt = withDoc.indexOf('\n\nmemory m_');
  check(
    withDoc.startsWith('DOC Shop.Docs\n') && docAt > 0 && cardAt > docAt,
    'the doc head is in front of the topic answer, then a blank line',
    withDoc,
  );
  const briefDoc = await get({ topic: 'Shop.Docs', kind: 'brief' });
  check(
    briefDoc.startsWith('=== AGENT BRIEF: Shop.Docs') && !briefDoc.startsWith('DOC Shop.Docs'),
    'no doc head with kind brief',
    briefDoc,
  );

  // The old tool name: notice, blank line, resume cut at 5500 bytes.
  await set({ summary: 'a long one', topic: 'Shop.Long', payload: { text: 'q'.repeat(5900) } });
  const legacy = textOf(await client.callTool({ name: 'code_memory', arguments: { root } }));
  const at = legacy.indexOf('\n\n');
  const notice = legacy.slice(0, at);
  const body = legacy.slice(at + 2);
  const marker = '\n[cut - memory_get for the whole resume]';
  check(
    notice.includes('code_memory is the tool of an OUTDATED') &&
      body.startsWith('memory m_') &&
      body.endsWith(marker) &&
      Buffer.byteLength(body) === 5500 + Buffer.byteLength(marker),
    'code_memory: the notice, a blank line and the resume cut at 5500 bytes with the marker',
    legacy.slice(0, 400),
  );
  await client.close();
}

try {
  await main();
} catch (e) {
  counts.failures++;
  console.log(`FAIL unexpected: ${e && e.stack ? e.stack : e}`);
} finally {
  await d.stop();
}
if (counts.failures) {
  console.log(`${counts.failures} check(s) failed\n--- daemon output ---\n${d.output()}`);
  process.exit(1);
}
console.log('all checks passed');
process.exit(0);
