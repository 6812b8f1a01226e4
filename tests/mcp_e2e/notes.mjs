// End-to-end test of the memory and notes tools with real MCP clients (the
// SDK's Streamable HTTP and SSE transports) against the daemon binary, on
// the start-up the MCP scripts share (daemon.mjs): notes written and read by
// several clients at once, a wait ended by another client's submission, the
// reference text, the memory tools, and a daemon stopped during a wait.
//
// Usage: node notes.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectClient, loadSdk, textOf } from './client.mjs';
import { checker, sleep, startDaemon } from './daemon.mjs';
import { waitBound } from '../testing/bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2] && path.resolve(process.argv[2]);
const npmDir = process.argv[3] || path.join(here, '..', 'npm');
if (!bin || !fs.existsSync(bin)) {
  console.error(`notes e2e: no daemon binary: ${bin}`);
  process.exit(1);
}
const sdk = loadSdk(npmDir, 'notes e2e: skipped, ');
const counter = checker();
const check = counter.check;

const machine = await startDaemon(bin, {
  prefix: 'zv-notes-e2e-',
  projects: [
    { id: 'shop', files: { 'lib/total.go': 'package lib\n\n// Total adds.\nfunc Total(a, b int) int {\n\treturn a + b\n}\n' } },
  ],
});

// The answer text, or {code, message} for a JSON-RPC error.
async function callOn(client, name, args) {
  try {
    return textOf(await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 }));
  } catch (e) {
    if (typeof e.code !== 'number') throw e;
    return { code: e.code, message: String(e.message || '') };
  }
}

const idOf = (t) => (typeof t === 'string' && /id=(n_\d+)/.exec(t) ? /id=(n_\d+)/.exec(t)[1] : '');

const form = JSON.stringify({
  fields: [
    { name: 'a', type: 'text' },
    { name: 'b', type: 'text' },
  ],
  answers: {},
});

async function main() {
  check(machine.up, 'daemon answers GET /mcp', machine.output());
  if (!machine.up) return;
  const url = `${machine.base}/mcp`;
  const { client: ann } = await connectClient(sdk, 'notes-ann', url);
  const { client: bob } = await connectClient(sdk, 'notes-bob', url);
  const root = machine.root('shop');
  const A = (name, args) => callOn(ann, name, { root, agent: 'ann', ...args });
  const B = (name, args) => callOn(bob, name, { root, agent: 'bob', ...args });

  const saved = await A('notes_set', { op: 'create', title: 'Plan', content: 'steps' });
  check(/^note saved: Plan \[note\] id=n_\d+$/.test(saved), 'create answers the saved line', saved);
  const plan = idOf(saved);

  const listed = await B('notes_get', { title: 'ignored without op' });
  let list;
  try {
    list = JSON.parse(listed);
  } catch {
    list = null;
  }
  check(
    Array.isArray(list) && list.length === 1 && list[0].id === plan && !('content' in list[0]),
    'notes_get with a title and no op lists, without content',
    listed,
  );
  check((await A('notes_get', { op: 'get', id: 'n_404' })) === 'note not found: n_404', 'get of a missing id');

  const h1 = await A('notes_get', { op: 'help' });
  const h2 = await B('notes_set', { op: 'HELP' });
  check(typeof h1 === 'string' && h1.startsWith('ZORVANE NOTES — reference') && h1 === h2, 'help is one text from both tools');

  const bogus = await A('notes_set', { op: '  Bogus ', title: 'x' });
  check(bogus && bogus.code === -32602 && bogus.message.includes('unknown op "Bogus"'), 'an unknown op is a -32602 error', JSON.stringify(bogus));
  const writes = await A('notes_get', { op: 'add' });
  check(writes && writes.code === -32602 && writes.message.includes('op "create" writes'), 'notes_get refuses writes', JSON.stringify(writes));

  const upd = await A('notes_set', { op: 'update', id: plan, title: 'Plan 2', desc: 'd', done: true });
  check(upd === `note ${plan} updated: desc, done, title`, 'update names the sorted keys', upd);

  // A wait ended by another client's submission.
  const f = idOf(await A('notes_set', { op: 'create', title: 'Form', format: 'form', content: form }));
  check(f !== '', 'a form note is created');
  let waited;
  const waiting = A('notes_get', { op: 'wait', id: f }).then((t) => (waited = t));
  await sleep(300);
  check(waited === undefined, 'the wait is pending before the submission');
  check((await B('notes_set', { op: 'field', id: f, name: 'a', value: 'yes' })) === `note ${f}: field "a" set`, 'field set by a second client');
  check((await B('notes_set', { op: 'submit', id: f })) === `form ${f} submitted`, 'submit by a second client');
  await waiting;
  let rec;
  try {
    rec = JSON.parse(waited);
  } catch {
    rec = null;
  }
  check(
    rec && rec.id === f && rec.submitted === true && JSON.parse(rec.content).answers.a === 'yes',
    'the wait answers the submitted record with its answers',
    waited,
  );

  // The same over SSE.
  const { client: sse } = await connectClient(sdk, 'notes-sse', `${machine.base}/sse`, { sse: true });
  const g = idOf(await B('notes_set', { op: 'create', title: 'Form 2', format: 'form', content: form }));
  const sseWait = callOn(sse, 'notes_get', { root, agent: 'cy', op: 'wait', id: g });
  await sleep(300);
  await B('notes_set', { op: 'submit', id: g });
  const sseRec = await sseWait;
  check(typeof sseRec === 'string' && sseRec.includes('"submitted":true'), 'an SSE wait ends on the submission', sseRec);
  await sse.close();

  // Two clients at once on different fields and different checklist items.
  const h = idOf(await A('notes_set', { op: 'create', title: 'Both', format: 'form', content: form }));
  const c = idOf(
    await A('notes_set', { op: 'create', title: 'List', checklist: [{ text: 'one' }, { text: 'two' }] }),
  );
  await Promise.all([
    A('notes_set', { op: 'field', id: h, name: 'a', value: '1' }),
    B('notes_set', { op: 'field', id: h, name: 'b', value: '2' }),
    A('notes_set', { op: 'check', id: c, item: 0 }),
    B('notes_set', { op: 'check', id: c, item: 1 }),
  ]);
  const both = JSON.parse(await A('notes_get', { op: 'get', id: h }));
  check(JSON.stringify(JSON.parse(both.content).answers) === '{"a":"1","b":"2"}', 'no field answer is lost', both.content);
  const ticked = JSON.parse(await B('notes_get', { op: 'get', id: c }));
  check(ticked.done === true && ticked.checklist.every((i) => i.done), 'no checklist tick is lost', JSON.stringify(ticked));

  // The memory tools.
  const ms = await A('memory_set', { topic: 'build', summary: 'ninja builds it' });
  check(typeof ms === 'string' && ms.length > 0, 'memory_set answers text', JSON.stringify(ms));
  const msBad = await A('memory_set', { op: 'bogus' });
  check(msBad && msBad.code === -32602, 'a failing memory_set is a JSON-RPC error', JSON.stringify(msBad));
  const mg = await A('memory_get', {});
  check(typeof mg === 'string', 'memory_get answers text', JSON.stringify(mg));

  // A daemon stopped during a pending wait exits without waiting it out.
  const k = idOf(await A('notes_set', { op: 'create', title: 'Never', format: 'form', content: form }));
  const { client: carl } = await connectClient(sdk, 'notes-carl', url);
  const pending = callOn(carl, 'notes_get', { root, agent: 'carl', op: 'wait', id: k }).catch(() => null);
  await sleep(300);
  const t0 = Date.now();
  machine.kill('SIGTERM');
  // Within 20 s, while the wait alone would hold the call for 50 s.
  for (const end = Date.now() + waitBound(20000); Date.now() < end && !machine.exited(); ) await sleep(50);
  check(machine.exited(), `SIGTERM during a wait stops the daemon (after ${Date.now() - t0} ms)`);
  await Promise.race([pending, sleep(2000)]);
  await ann.close().catch(() => {});
  await bob.close().catch(() => {});
  await carl.close().catch(() => {});
}

try {
  await main();
} catch (e) {
  counter.failures++;
  console.log(`FAIL unexpected: ${e && e.stack ? e.stack : e}`);
} finally {
  await machine.stop();
}
if (counter.failures) {
  console.log(`${counter.failures} check(s) failed\n--- daemon output ---\n${machine.output()}`);
  process.exit(1);
}
console.log('all checks passed');
process.exit(0);
