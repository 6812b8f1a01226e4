// End-to-end test of the tools that hand their calls to other owners, with
// the real MCP client against the daemon binary: code_edit through the real
// write road (a whole-file replace with base_hash, a wrongly typed value, a
// misnamed identity field, the savings record), code_lock (no savings record)
// and the planner tools' front (refusals as "error: " results, never JSON-RPC
// errors).
//
// Usage: node fronts_e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bareToolCall, connectClient, textOf, scriptArgs } from './client.mjs';
import { checker, sleep, startDaemon } from './daemon.mjs';
import { waitBound } from '../testing/bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('fronts_e2e', here);
const counts = checker();
const check = counts.check;

const OLD = 'package shop\n\nfunc Total() int {\n\treturn 1\n}\n';
const d = await startDaemon(bin, {
  prefix: 'zv-fronts-e2e-',
  projects: [{ id: 'shop', files: { 'total.go': OLD } }],
});
const root = d.root('shop');
const file = path.join(root, 'total.go');
const hashOf = (s) => crypto.createHash('sha256').update(s).digest('hex').slice(0, 16);

// The savings rows of the project's sessions database, as dumped by mdb_dump.
function savingsDump() {
  const r = spawnSync('mdb_dump', ['-n', '-p', '-s', 'savings', path.join(root, '.zorvane', 'sessions.db')], {
    encoding: 'utf8',
  });
  return r.status === 0 ? r.stdout : '';
}

async function main() {
  check(d.up, 'daemon answers GET /mcp', d.output());
  if (!d.up) return;
  const { client } = await connectClient(sdk, 'fronts-e2e', `${d.base}/mcp?agent=ann`);
  const call = async (name, args) => {
    try {
      return { text: textOf(await client.callTool({ name, arguments: { root, ...args } })) };
    } catch (e) {
      return { error: e };
    }
  };

  // code_lock answers the lease's text; it writes no savings record (checked
  // below, once the records queued after it are on disk).
  const lk = await call('code_lock', { op: 'acquire', path: 'total.go' });
  const rl = await call('code_lock', { op: 'release', path: 'total.go' });
  check(lk.text === 'ok: locked total.go' && rl.text === 'ok: released total.go', 'code_lock acquires and releases', `${lk.text} | ${rl.text}`);

  // code_edit: a whole-file replace with the current hash.
  const NEW = 'package shop\n\nfunc Total() int {\n\treturn 2\n}\n';
  const rep = await call('code_edit', { file: 'total.go', content: NEW, base_hash: ` ${hashOf(OLD)} ` });
  check(rep.text && rep.text.startsWith('\u2705 replaced total.go (base_hash verified)'), "a replace with base_hash answers the road's text", rep.text || rep.error);
  check(fs.readFileSync(file, 'utf8') === NEW, 'the file holds the new content');
  // Savings records reach the database shortly after they are queued.
  const editRow = (l) => l.includes('"tool":"code_edit"') && l.includes('"query":"total.go"') && l.includes('"sender":"ann"');
  let dump = '';
  for (const end = Date.now() + waitBound(10000); Date.now() < end; ) {
    dump = savingsDump();
    if (dump.split('\n').some(editRow)) break;
    await sleep(100);
  }
  check(dump.split('\n').some(editRow), 'a code_edit savings record names the written path', dump.slice(-800));
  check(!dump.includes('"tool":"code_lock"'), 'no savings record for code_lock', dump.slice(-800));

  // A wrongly typed value: the not-valid-JSON text, the file untouched.
  const bad = await call('code_edit', { file: 'total.go', edits: 'return 2 -> return 3' });
  check(
    bad.text && bad.text.startsWith("code_edit: the arguments were not valid JSON (invalid arguments: 'edits' must be") &&
      bad.text.includes('nothing was written.'),
    'edits given as a text: the not-valid-JSON text',
    bad.text || bad.error,
  );
  check(fs.readFileSync(file, 'utf8') === NEW, 'the file is unchanged');

  // A caller without any identity that names "owner": the wrong-field text, as a result.
  const owner = await bareToolCall(`${d.base}/mcp`, 'code_edit', { root, owner: 'ann', file: 'total.go', content: 'x' });
  const ot = owner.result && owner.result.content && owner.result.content[0] && owner.result.content[0].text;
  check(
    !owner.error && ot && ot.startsWith("code_edit: you passed 'owner' \u2014 Zorvane reads the caller identity from 'agent' ONLY"),
    'owner without agent: the wrong-field refusal as a result',
    JSON.stringify(owner).slice(0, 400),
  );
  check(fs.readFileSync(file, 'utf8') === NEW, 'nothing was written for owner');

  // The planner front: refusals are results beginning "error: ".
  const noPct = await call('task_progress', { task: 'T-1' });
  check(!noPct.error && noPct.text && noPct.text.startsWith('error: '), 'task_progress without percent: an "error: " result', noPct.text || noPct.error);
  const notObj = await bareToolCall(`${d.base}/mcp?agent=ann`, 'task_take', [1]);
  const nt = notObj.result && notObj.result.content && notObj.result.content[0] && notObj.result.content[0].text;
  check(!notObj.error && nt && nt.startsWith('error: '), 'arguments that are not an object: an "error: " result', JSON.stringify(notObj).slice(0, 400));
  await client.close();
}

try {
  await main();
} catch (e) {
  counts.failures++;
  console.log(`FAIL exception: ${e.stack || e}`);
} finally {
  if (counts.failures) console.log(d.output().slice(-3000));
  await d.stop();
}
process.exit(counts.failures ? 1 : 0);
