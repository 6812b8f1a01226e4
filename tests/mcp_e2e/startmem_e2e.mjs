// End-to-end test of the session-start memory with the real MCP client (the
// SDK's StreamableHTTPClientTransport) against the daemon binary. Agent
// conversations are made as the hook scripts make them (session_hook start
// with the host's input, a Claude Code transcript of their model calls, read
// in when the task is finished through the Agents REST API), then memory_get
// is asked with the session-start hook's arguments: the prediction header of
// each form, the delta of a hot resume (files touched on disk, memories of
// others), the prediction stored on the session, and its check against the
// first measured turn with the "cache-start" event of a contradiction.
//
// Usage: node startmem_e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { rest } from '../ui_e2e/machine.mjs';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker, sleep, startDaemon } from './daemon.mjs';
import { waitBound } from '../testing/bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('startmem_e2e', here);
const counts = checker();
const check = counts.check;

const files = {};
for (let i = 0; i < 16; i++) {
  const n = String(i).padStart(2, '0');
  files[`lib/f${n}.go`] = `package lib\n\n// F${n} is one of the files.\nfunc F${n}() int { return ${i} }\n`;
}
const d = await startDaemon(bin, { prefix: 'zv-startmem-e2e-', projects: [{ id: 'shop', files }] });
const root = d.root('shop');
const transcripts = path.join(d.work, 'transcripts');
fs.mkdirSync(transcripts, { recursive: true });

const SONNET = 'claude-sonnet-4-5-20250929';
const OPUS = 'claude-opus-4-1-20250805';
const HAIKU = 'claude-haiku-4-5-20251001';
const minutesAgo = (m) => new Date(Date.now() - m * 60000);

const sessionCode = (type, id) =>
  ({ 'claude-code': 'cc', gemini: 'gm' })[type] +
  '-' +
  crypto.createHash('sha256').update(`${type}\0${id.toLowerCase()}`).digest('hex').slice(0, 8);

// One assistant line of a Claude Code transcript.
let lineNo = 0;
function turn(sessionId, { at, model = SONNET, w5 = 0, w1h = 0, read = 0 }) {
  lineNo++;
  return JSON.stringify({
    parentUuid: null,
    isSidechain: false,
    userType: 'external',
    cwd: root,
    sessionId,
    version: '2.0.14',
    type: 'assistant',
    message: {
      id: `msg_${lineNo}`,
      type: 'message',
      role: 'assistant',
      model,
      content: [{ type: 'text', text: 'ok' }],
      stop_reason: 'end_turn',
      usage: {
        input_tokens: 3,
        cache_creation_input_tokens: w5 + w1h,
        cache_read_input_tokens: read,
        cache_creation: { ephemeral_5m_input_tokens: w5, ephemeral_1h_input_tokens: w1h },
        output_tokens: 20,
      },
    },
    requestId: `req_${lineNo}`,
    uuid: `a-${lineNo}`,
    timestamp: at.toISOString(),
  });
}

async function main() {
  check(d.up, 'daemon answers GET /mcp', d.output());
  if (!d.up) return;
  const { client } = await connectClient(sdk, 'startmem-e2e', `${d.base}/mcp?profile=full`);
  const call = async (name, args) => textOf(await client.callTool({ name, arguments: { root, ...args } }));
  for (const end = Date.now() + waitBound(20000); Date.now() < end; ) {
    const q = await call('code_query', { query: 'F15', agent: 'ann' });
    if (q && q.includes('lib/f15.go')) break;
    await sleep(100);
  }

  // A conversation: its start hook, its transcript, read in by a finish.
  async function conversation(id, { type = 'claude-code', source = 'startup', turns = [] } = {}) {
    const transcript = path.join(transcripts, `${id}.jsonl`);
    fs.writeFileSync(transcript, turns.map((t) => turn(id, t) + '\n').join(''));
    const hook = { session_id: id, transcript_path: transcript, cwd: root, hook_event_name: 'SessionStart', source };
    const r = await call('session_hook', { event: 'start', agent_type: type, hook });
    check(r && r.startsWith('ok'), `session_hook start of ${id}`, r);
    const code = sessionCode(type, id);
    if (turns.length) {
      const f = await rest(d, `/api/agents/tasks/${code}/finish`, { method: 'POST', body: { status: 'done' } });
      check(f.status === 200, `the task of ${id} is read in`, f.text);
    }
    return { id, code, transcript };
  }
  // memory_get as the session-start script asks it: each script run opens its
  // own connection (a repeated start of one reader and source on one
  // connection within 20 s is answered empty, as a hook retry).
  const start = async (code, args) => {
    const { client: c } = await connectClient(sdk, 'startmem-e2e-hook', `${d.base}/mcp?profile=full`);
    try {
      return textOf(await c.callTool({ name: 'memory_get', arguments: { root, agent: code, zv_budget_ms: 8000, ...args } }));
    } finally {
      await c.close();
    }
  };
  const head = (t) => (t || '').split('\n')[0];
  const sessionOf = async (code) => {
    const r = await rest(d, `/api/agents/sessions?root=${encodeURIComponent(root)}`);
    const list = (r.json && (r.json.sessions || r.json)) || [];
    return Array.isArray(list) ? list.find((s) => s.id === code) : undefined;
  };

  // Others on the project: one Sonnet conversation 20 minutes ago with 1-hour
  // entries, one Opus 70 minutes ago, one Haiku 20 minutes ago with 5-minute
  // entries only.
  await conversation('other-sonnet', { turns: [{ at: minutesAgo(20), w1h: 9000 }] });
  await conversation('other-opus', { turns: [{ at: minutesAgo(70), model: OPUS, w1h: 9000 }] });
  await conversation('other-haiku', { turns: [{ at: minutesAgo(20), model: HAIKU, w5: 9000 }] });

  const fresh = await conversation('new-one');
  let t = await start(fresh.code, { start_source: 'startup', start_model: 'claude-sonnet-4-5' });
  check(
    head(t) ===
      'Zorvane: new session, cache warm-up (claude-sonnet-4-5 activity on this project 20 min ago, TTL 1 h): full memory follows.',
    'a startup beside a Sonnet conversation 20 min ago (its dated model name is the same family): warm-up',
    t,
  );
  check(
    (t || '').split('\n')[1] &&
      (t || '').split('\n')[1].startsWith(`Zorvane memory for ${root} (newest memory; MCP server zorvane, tools take root="${root}")`),
    'the full form has the intro line',
    t,
  );
  const stored = await sessionOf(fresh.code);
  check(
    stored && stored.cache_predicted === 'warm-up' && stored.cache_reason === head(t) &&
      stored.cache_start_source === 'startup' && stored.cache_ttl_min === 60 && !stored.cache_measured,
    'the prediction is stored on the session',
    JSON.stringify(stored),
  );
  t = await start(fresh.code, { start_source: 'startup', start_model: OPUS });
  check(
    head(t) === `Zorvane: new session, cache cold (no ${OPUS} activity on this project for 1.2 h): full memory follows.`,
    'an Opus startup 70 min after the last Opus activity: cold',
    t,
  );
  t = await start(fresh.code, { start_source: 'startup', start_model: HAIKU });
  check(
    head(t) === `Zorvane: new session, cache cold (no ${HAIKU} activity on this project for 20 min): full memory follows.`,
    'a Haiku startup 20 min after a conversation with 5-minute entries: cold',
    t,
  );
  t = await start(fresh.code, { start_source: 'clear', start_model: SONNET });
  check(head(t).startsWith('Zorvane: new session after /clear, cache warm-up ('), '"/clear" is named', t);
  const gem = await conversation('gemini-one', { type: 'gemini' });
  t = await start(gem.code, { start_source: 'startup', start_model: 'gemini-2.5-pro' });
  check(
    head(t) === 'Zorvane: new session, cache cold (Gemini CLI has no prompt cache): full memory follows.',
    'Gemini CLI: cold',
    t,
  );
  t = await start(fresh.code, { start_source: 'resume', start_model: SONNET });
  check(
    head(t).startsWith("Zorvane: resumed, cache warm-up (this conversation's last activity is unknown; "),
    'a resume with no recorded activity: last activity unknown',
    t,
  );

  // The resuming conversation: its last reply 10 minutes ago, 1-hour entries.
  const me = await conversation('resumer', { turns: [{ at: minutesAgo(10), w1h: 20000, read: 5000 }] });
  const mine = [];
  for (let i = 0; i < 8; i++) {
    const by = i % 4 === 0 ? me.code : 'bob';
    const r = await call('memory_set', { agent: by, summary: `step ${i} by ${by}`, topic: 'Shop.Work', next: 'go on' });
    check(r && r.startsWith('memory saved: m_'), `memory_set ${i}`, r);
    if (by === me.code) mine.push(r);
  }
  const touched = new Date(Date.now() - 5 * 60000);
  const old = new Date(Date.now() - 120 * 60000);
  for (let i = 0; i < 16; i++) {
    const at = i < 15 ? touched : old;
    fs.utimesSync(path.join(root, `lib/f${String(i).padStart(2, '0')}.go`), at, at);
  }

  t = await start(me.code, { start_source: 'resume', start_seconds_since: 600, start_model: SONNET });
  const lines = (t || '').split('\n');
  check(lines[0] === 'Zorvane: resumed within 10 min (cache hot): only what changed since.', 'a resume after 600 s with 1-hour entries: hot', t);
  const filesLine = lines[1] || '';
  const listed = (filesLine.split('): ')[1] || '').split(', ');
  check(
    /^files changed since your last turn \(\d\d:\d\d\): /.test(filesLine) && listed.length === 13 && listed[12] === '+3 more' &&
      listed.slice(0, 12).every((p) => /^lib\/f(0\d|1[0-4])\.go$/.test(p)),
    'the delta names 12 of the 15 touched files and "+3 more"',
    filesLine,
  );
  const memLines = lines.filter((l) => l.startsWith('new memory '));
  check(
    memLines.length === 6 && memLines.every((l) => l.includes(' by bob: ')) && !t.includes(`by ${me.code}`),
    'at most 6 new memories, none of the conversation itself',
    t,
  );
  // As the hook script sends it: bound by the host session, no agent given.
  const bound = await call('memory_get', {
    zv_session: me.id,
    zv_agent: 'claude-code',
    zv_budget_ms: 8000,
    start_source: 'resume',
    start_seconds_since: 600,
  });
  check(head(bound) === lines[0], 'a call bound by zv_session answers for its conversation', bound);
  const hot = await sessionOf(me.code);
  check(hot && hot.cache_predicted === 'hot' && hot.cache_ttl_min === 60, 'the hot prediction is stored', JSON.stringify(hot));

  // The first measured turn after the start read 800 tokens from the cache:
  // cold, against the hot prediction: one "cache-start" event.
  fs.appendFileSync(me.transcript, turn(me.id, { at: new Date(), w1h: 30000, read: 800 }) + '\n');
  await rest(d, `/api/agents/tasks/${me.code}/finish`, { method: 'POST', body: { status: 'done' } });
  const measured = await sessionOf(me.code);
  check(
    measured && measured.cache_measured === 'cold' && measured.first_turn_cache_read === 800 &&
      measured.first_turn_cache_write === 30000,
    'the first turn measures cold',
    JSON.stringify(measured),
  );
  const events = await call('memory_get', { agent: 'ann', events: true, kind: 'usage' });
  const cacheEvents = (events || '').split('\n').filter((l) => l.includes(`session ${me.code} started cold (predicted hot)`));
  check(cacheEvents.length === 1, 'one "cache-start" event for the contradiction', events);

  // The other forms of a resume.
  t = await start(me.code, { start_source: 'resume', start_seconds_since: 600, start_api: true, start_model: SONNET });
  check(
    head(t) === 'Zorvane: resumed, cache cold (last reply 10 min ago, TTL 5 min expired): last conclusions follow.',
    'start_api: short, "TTL 5 min expired"',
    t,
  );
  check((t || '').includes('\nnext: go on'), 'the short form gives the newest memory\'s next step', t);
  t = await start(me.code, { start_source: 'resume', start_seconds_since: 120, start_cache_expired: true, start_model: SONNET });
  check(
    head(t).startsWith('Zorvane: resumed, cache warm-up (last reply 2 min ago but the host reports the cache expired; '),
    "the host's expired flag: short",
    t,
  );
  const bare = await call('memory_set', {
    agent: 'bob',
    summary: 'compaction test',
    topic: 'Shop.Work',
    next: 'write the receipt',
    open: ['rounding'],
    traps: ['cents are ints'],
  });
  check(bare && bare.startsWith('memory saved'), 'memory_set with next, open and traps', bare);
  t = await start(me.code, { start_source: 'compact', start_model: SONNET });
  check(
    head(t).startsWith('Zorvane: context compacted, cache ') && t.endsWith('\nnext: write the receipt') &&
      !t.includes('\nopen: ') && !t.includes('\ntraps: '),
    'after a compaction only "next"',
    t,
  );
  await client.close();
}

try {
  await main();
} catch (e) {
  counts.failures++;
  console.log(`FAIL ${e && e.stack ? e.stack : e}`);
} finally {
  await d.stop();
}
console.log(counts.failures ? `${counts.failures} failure(s)` : 'startmem_e2e: all passed');
process.exit(counts.failures ? 1 : 0);
