// End-to-end test of the write road with the real MCP client (the SDK's
// StreamableHTTPClientTransport) against the daemon binary: code_edit in its
// three modes and its refusals, the follow-ups a client can see (the index,
// the event), and the REST door file-edit (identity, body limit, waiting
// messages first).
//
// Usage: node edit_e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { rest } from '../ui_e2e/machine.mjs';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker, sleep, startDaemon } from './daemon.mjs';
import { waitBound } from '../testing/bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('edit_e2e', here);
const counts = checker();
const check = counts.check;

const OK = '\u2705 ';
const d = await startDaemon(bin, {
  prefix: 'zv-edit-e2e-',
  projects: [
    {
      id: 'shop',
      files: {
        'lib/util.py': 'def helper(x):\n    return x + 1\n',
        'app.py': 'from lib.util import helper\n\ndef run():\n    return helper(1)\n',
        'crlf.py': 'import os\r\n\r\ndef shout(s):\r\n    return s\r\n',
        '.github/workflows/ci.py': 'def build():\n    pass\n',
        'axa.txt': 'aXa',
      },
    },
  ],
});
const root = d.root('shop');
const hashOf = (s) => crypto.createHash('sha256').update(s).digest('hex').slice(0, 16);
const read = (rel) => fs.readFileSync(path.join(root, rel), 'utf8');

// The dashboard session's cookie, from the sign-in link the daemon prints.
function signIn() {
  const m = /sign in: http:\/\/localhost:\d+(\/signin\?token=[0-9a-f]+)/.exec(d.output());
  if (!m) return Promise.resolve('');
  return new Promise((resolve) => {
    const req = http.request(d.base + m[1], { method: 'GET' }, (res) => {
      res.resume();
      const c = (res.headers['set-cookie'] || []).map((v) => v.split(';')[0]).join('; ');
      resolve(c);
    });
    req.on('error', () => resolve(''));
    req.end();
  });
}

// A raw POST (the body sent as given), for the body-limit case.
function rawPost(target, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      d.base + target,
      { method: 'POST', headers: { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers } },
      (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on('error', (e) => resolve({ status: 0, text: String(e) }));
    req.end(body);
  });
}

async function main() {
  check(d.up, 'daemon answers GET /mcp', d.output());
  if (!d.up) return;
  const { client } = await connectClient(sdk, 'edit-e2e', `${d.base}/mcp`);
  const edit = async (args, agent = 'ann') =>
    textOf(await client.callTool({ name: 'code_edit', arguments: { root, agent, ...args } }));
  const query = async (q) =>
    textOf(await client.callTool({ name: 'code_query', arguments: { root, agent: 'ann', query: q } }));

  for (const end = Date.now() + waitBound(20000); Date.now() < end; ) {
    const q = await query('shout');
    if (q && q.includes('crlf.py')) break;
    await sleep(100);
  }

  // Whole file: create, replace only with the current hash, a hash of a removed file.
  const c = await edit({ file: 'pkg/fresh.py', content: 'def brand_new_symbol():\n    return 1\n' });
  check(c === `${OK}created pkg/fresh.py (as 'ann', backed up, reindexed).`, 'whole-file create: the exact answer', c);
  const q = await query('brand_new_symbol');
  check(q && q.includes('pkg/fresh.py'), 'code_query finds the new content at once', q);
  const h = hashOf('def brand_new_symbol():\n    return 1\n');
  const noHash = await edit({ file: 'pkg/fresh.py', content: 'X = 2\n' });
  check(
    noHash && noHash.startsWith('\u26d4 pkg/fresh.py already exists') && noHash.includes(`its current hash is ${h}.`),
    'a replace without base_hash is refused naming the current hash',
    noHash,
  );
  const rep = await edit({ file: 'pkg/fresh.py', content: 'X = 2\n', base_hash: h });
  check(rep && rep.startsWith(`${OK}replaced pkg/fresh.py (base_hash verified)`), 'resent with the hash it replaces', rep);
  check(read('pkg/fresh.py') === 'X = 2\n', 'the file holds the new content');
  fs.unlinkSync(path.join(root, 'pkg/fresh.py'));
  const gone = await edit({ file: 'pkg/fresh.py', content: 'Y\n', base_hash: h });
  check(gone && gone.includes('(current hash (file no longer exists))'), 'a base_hash for a removed file', gone);

  // Anchored.
  const a1 = await edit({ file: 'axa.txt', edits: [{ old: 'a', new: 'b' }] });
  check(a1 && a1.includes('expected 1 occurrence(s) of the given \'old\' text, found 2'), 'aXa: one a expected, two found', a1);
  const a2 = await edit({ file: 'axa.txt', edits: [{ old: 'a', new: 'b', expect: 2 }] });
  check(a2 && a2.startsWith(`${OK}applied 1 edit(s) to axa.txt`) && read('axa.txt') === 'bXb', 'aXa with expect 2 gives bXb', a2);

  // Symbol mode keeps CRLF; a symbol in a protected file is refused by the protected-file gate.
  const s = await edit({ symbol: 'shout', content: 'def shout(s):\n    return s.upper()' });
  check(s && s.startsWith(`${OK}replaced shout (lines 3-4 of crlf.py)`), 'symbol edit answer', s);
  check(read('crlf.py') === 'import os\r\n\r\ndef shout(s):\r\n    return s.upper()\r\n', 'the CRLF file stays CRLF', JSON.stringify(read('crlf.py')));
  const p = await edit({ symbol: 'build', content: 'def build():\n    return 1' });
  check(p && p.startsWith('REFUSED: ') && p.includes('.github/workflows/ci.py'), 'a protected symbol file is refused naming the file', p);

  // Mode and argument refusals.
  const hint = textOf(await client.callTool({ name: 'code_edit', arguments: { root, agent: 'ann', path: 'x.txt', contents: 'x' } }));
  check(
    hint && hint.includes('none of edits/symbol/content was passed (your call carried: agent, contents, path, root)') &&
      hint.includes("You sent 'contents'"),
    'contents + path: the hint about contents',
    hint,
  );
  const many = Array.from({ length: 1001 }, () => ({ old: 'q', new: 'r' }));
  const big = await edit({ file: 'axa.txt', edits: many });
  check(big && big.startsWith('code_edit: ') && read('axa.txt') === 'bXb', '1001 edits are refused', big);
  const bad = await edit({ file: 'never.txt', edits: 'not a list' });
  check(
    bad && bad.startsWith('code_edit: the arguments were not valid JSON (') && !fs.existsSync(path.join(root, 'never.txt')),
    'edits as a text: the not-valid-JSON answer, nothing written',
    bad,
  );
  // Review level "write" holds the write.
  const settings = path.join(root, '.zorvane', 'settings.json');
  const before = fs.existsSync(settings) ? fs.readFileSync(settings, 'utf8') : null;
  const cfg = before ? JSON.parse(before) : {};
  fs.writeFileSync(settings, JSON.stringify({ ...cfg, review_required: 'write' }));
  const held = await edit({ file: 'axa.txt', edits: [{ old: 'X', new: 'Z' }] });
  check(held && held.startsWith('\u23f8 [review_required]') && read('axa.txt') === 'bXb', 'review level write: held, file unchanged', held);
  if (before === null) fs.unlinkSync(settings);
  else fs.writeFileSync(settings, before);

  // The run's zip path made a folder: written, and the answer says so.
  const first = await edit({ file: 'z1.txt', content: 'one' }, 'zed');
  const tasks = path.join(root, '.zorvane', 'tasks');
  const zips = fs.existsSync(tasks) ? fs.readdirSync(tasks).filter((n) => n.includes('zed')) : [];
  check(first && first.startsWith(OK) && zips.length === 1, 'zed has one run zip', `${first} ${zips}`);
  if (zips.length === 1) {
    fs.rmSync(path.join(tasks, zips[0]));
    fs.mkdirSync(path.join(tasks, zips[0]));
    const nb = await edit({ file: 'z2.txt', content: 'two' }, 'zed');
    check(
      nb && nb.startsWith(`${OK}created z2.txt (as 'zed', NOT backed up \u2014 the pre-write backup failed: `) &&
        read('z2.txt') === 'two',
      'a failed backup: written, "NOT backed up"',
      nb,
    );
  }

  // The edit's event carries hash and mode.
  const evs = await rest({ base: d.base }, '/api/project/shop/events?kind=file&limit=50');
  const list = (evs.json && (evs.json.events || evs.json)) || [];
  const ev = Array.isArray(list) ? list.find((e) => e.object_id === 'crlf.py') : undefined;
  check(ev && ev.action === 'edited' && ev.diff && ev.diff.mode === 'symbol' && /^[0-9a-f]{16}$/.test(ev.diff.hash), 'the file/edited event of the symbol edit', evs.text.slice(0, 600));
  const audit = path.join(root, '.zorvane', 'agent-audit.jsonl');
  const rows = fs.existsSync(audit) ? fs.readFileSync(audit, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
  check(rows.some((r) => r.path === 'crlf.py' && r.action === 'edit' && r.agent === 'ann'), 'the audit row of the edit', rows.length);

  // A signature change: the warning, and a message for the other agents.
  const sig = await edit({ file: 'lib/util.py', edits: [{ old: 'def helper(x):', new: 'def helper(x, y=0):' }] });
  check(sig && sig.includes('\u26a0 signature of helper changed') && sig.includes('app.py:4'), 'the signature warning names the call site', sig);

  // REST file-edit. A dashboard session passes the router without an agent;
  // the door's own identity rule answers.
  const cookie = await signIn();
  check(cookie !== '', 'a dashboard session', d.output().slice(-800));
  const noAgent = await rest({ base: d.base }, '/api/project/shop/file-edit', {
    method: 'POST',
    body: { file: 'r.txt', content: 'x' },
    headers: { Cookie: cookie },
  });
  check(
    noAgent.status === 200 && noAgent.json && noAgent.json.ok === false && noAgent.json.message.startsWith('file_edit: agent required'),
    'file-edit without agent: ok false with the file_edit text',
    noAgent.text,
  );
  const bob = await rest({ base: d.base }, '/api/project/shop/file-edit', {
    method: 'POST',
    body: { file: 'r.txt', content: 'x', agent: 'bob', run_id: 'bob-run' },
  });
  check(
    bob.status === 200 && bob.json && bob.json.ok === true && bob.json.message.includes('signature of helper changed by ann') &&
      bob.json.message.indexOf('signature of helper') < bob.json.message.indexOf(`${OK}created r.txt`),
    'file-edit: the waiting message comes first',
    bob.text,
  );
  check(fs.existsSync(path.join(root, '.zorvane', 'tasks', 'bob-run_bob.zip')) || fs.readdirSync(tasks).some((n) => n.startsWith('bob-run')), 'the REST run_id names the backup zip', fs.readdirSync(tasks));
  const huge = await rawPost('/api/project/shop/file-edit', Buffer.alloc(64 * 1024 * 1024 + 1, 0x20));
  check(huge.status === 413 && huge.text.includes('request body too large (max 67108864 bytes)'), 'a body of 64 MiB + 1 byte: 413', huge.text);
  const broken = await rawPost('/api/project/shop/file-edit', Buffer.from('{"file":'), { Cookie: cookie });
  check(broken.status === 400 && broken.text.includes('invalid JSON body'), 'a broken body: 400 invalid JSON body', broken.text);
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
