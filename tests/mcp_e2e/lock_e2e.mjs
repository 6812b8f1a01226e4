// End-to-end test of code_lock with the real MCP client against the daemon
// binary: the lease (refusals naming the holder, renewals, the one path
// rule), release with and without "failed", the review level, the op and
// path rules, protected and unreadable files, and the claim warning.
//
// Usage: node lock_e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { rest } from '../ui_e2e/machine.mjs';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker, startDaemon } from './daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('lock_e2e', here);
const counts = checker();
const check = counts.check;

const d = await startDaemon(bin, {
  prefix: 'zv-lock-e2e-',
  projects: [
    {
      id: 'shop',
      files: {
        'src/main.go': 'package main\n\nfunc main() {}\n',
        'Src/Main.go': 'package main\n\nfunc Other() {}\n',
        'src/cart.go': 'package main\n\nfunc Cart() {}\n',
        '.env': 'SECRET=1\n',
        '.git/config': '[core]\n',
      },
    },
  ],
});
const root = d.root('shop');

async function events(kind) {
  const r = await rest({ base: d.base }, `/api/project/shop/events?kind=${kind}&limit=200`);
  const list = (r.json && (r.json.events || r.json)) || [];
  return Array.isArray(list) ? list : [];
}

async function main() {
  check(d.up, 'daemon answers GET /mcp', d.output());
  if (!d.up) return;
  const { client } = await connectClient(sdk, 'lock-e2e', `${d.base}/mcp`);
  const lock = async (args) => textOf(await client.callTool({ name: 'code_lock', arguments: { root, ...args } }));

  // The lease: A holds, B is refused whatever the separator, A renews.
  const a = await lock({ op: 'acquire', path: 'src/main.go', agent: 'ann' });
  check(a === 'ok: locked src/main.go', 'A acquires', a);
  const b = await lock({ op: 'acquire', path: 'src\\main.go', agent: 'bob' });
  const m = /^refused: ann is editing src\/main\.go, expires in (\d+) s — wait for the release or pick another file\.$/.exec(b || '');
  check(m && Number(m[1]) > 100 && Number(m[1]) <= 120, 'B is refused with the holder and the seconds left', b);
  const other = await lock({ op: 'acquire', path: 'Src/Main.go', agent: 'bob' });
  check(other === 'ok: locked Src/Main.go', 'Src/Main.go is another file than src/main.go', other);
  const renew1 = await lock({ op: 'acquire', path: path.join(root, 'src/main.go'), agent: 'ann' });
  const renew2 = await lock({ op: 'acquire', path: './src/main.go', agent: 'ann' });
  check(renew1 === 'ok: locked src/main.go' && renew2 === 'ok: locked src/main.go', 'A renews twice (absolute and ./ spellings)', `${renew1} | ${renew2}`);

  // B's release answers and records nothing; the lease stays A's.
  const before = (await events('lock,file')).length;
  const rb = await lock({ op: 'release', path: 'src/main.go', agent: 'bob' });
  check(rb === 'ok: released src/main.go', "B's release answers the release line", rb);
  check((await events('lock,file')).length === before, "B's release records no event");
  const still = await lock({ op: 'acquire', path: 'src/main.go', agent: 'bob' });
  check(still && still.startsWith('refused: ann is editing'), "A's lease is left alone", still);

  // A failed edit: the two events, no "edited".
  const rf = await lock({ op: 'release', path: 'src/main.go', agent: 'ann', failed: true });
  check(rf === 'ok: released src/main.go', 'release with failed: the release line', rf);
  const files = await events('file');
  const locks = await events('lock');
  check(
    files.some((e) => e.action === 'failed' && e.object_id === 'src/main.go' && e.summary === 'ann failed to edit src/main.go') &&
      !files.some((e) => e.action === 'edited' && e.object_id === 'src/main.go'),
    'failed: file/failed and no file/edited',
    JSON.stringify(files.slice(0, 4)),
  );
  check(
    locks.some((e) => e.action === 'released' && e.summary === 'ann released src/main.go (edit failed)'),
    'failed: lock/released "(edit failed)"',
    JSON.stringify(locks.slice(0, 4)),
  );
  const after = await lock({ op: 'acquire', path: 'src/main.go', agent: 'bob' });
  check(after === 'ok: locked src/main.go', 'the released file can be taken by B', after);
  const rok = await lock({ op: 'release', path: 'src/main.go', agent: 'bob' });
  const edited = await events('file');
  check(
    rok === 'ok: released src/main.go' && edited.some((e) => e.action === 'edited' && e.summary === 'bob edited src/main.go'),
    'a release after an edit records file/edited',
    rok,
  );

  // Op and path rules.
  const up = await lock({ op: ' Acquire ', path: 'src/cart.go', agent: 'ann' });
  check(up === 'ok: locked src/cart.go', '" Acquire " is accepted', up);
  await lock({ op: 'release', path: 'src/cart.go', agent: 'ann' });
  const bad = await lock({ op: 'lock', path: 'src/cart.go', agent: 'ann' });
  check(bad === 'refused: op must be acquire or release', '"lock" is refused', bad);
  const out = await lock({ op: 'acquire', path: '/etc/hosts', agent: 'ann' });
  check(out === 'ok: outside the project, nothing to lock', 'a path outside the project', out);

  // Protected and unreadable files.
  for (const rel of ['.git/config', '.github/workflows/ci.yml', '.env']) {
    const r = await lock({ op: 'acquire', path: rel, agent: 'ann' });
    check(r && r.startsWith('refused: ') && !r.includes('REFUSED') && r.includes(rel), `${rel} is refused`, r);
    const ev = (await events('lock')).find((e) => e.action === 'refused' && e.object_id === rel);
    check(ev && ev.agent === 'ann', `${rel}: a refused-write event`, JSON.stringify((await events('lock')).slice(0, 3)));
  }
  const fresh = await lock({ op: 'acquire', path: 'conf/.env', agent: 'ann' });
  check(fresh.startsWith('refused: code_lock: conf/.env cannot be created through'),
    'a new file under a read-denied name is refused (it could never be read back)', fresh);

  // Another owner's claim: the claim line follows.
  const cl = await rest({ base: d.base }, '/api/project/shop/claim', {
    method: 'POST',
    body: { paths: ['src/cart.go'], note: 'cart rework' },
    headers: { 'X-Zorvane-Agent': 'heron' },
  });
  check(cl.status === 200, 'heron claims src/cart.go', cl.text);
  const warned = await lock({ op: 'acquire', path: 'src/cart.go', agent: 'ann' });
  const lines = (warned || '').split('\n');
  check(lines[0] === 'ok: locked src/cart.go' && lines.length === 2 && lines[1].startsWith('claim: ') && lines[1].includes('heron'), 'the claim warning line', warned);
  await lock({ op: 'release', path: 'src/cart.go', agent: 'ann' });

  // Review level "write": every acquire refused, no lease left.
  const settings = path.join(root, '.zorvane', 'settings.json');
  const cfg = fs.existsSync(settings) ? JSON.parse(fs.readFileSync(settings, 'utf8')) : {};
  fs.writeFileSync(settings, JSON.stringify({ ...cfg, review_required: 'write' }));
  const held = await lock({ op: 'acquire', path: 'src/cart.go', agent: 'ann' });
  check(
    held ===
      "refused: [review_required] this project holds every agent write for a member's review: use code_edit so the change can be held, not the editor's own Edit/Write.",
    'review level write refuses the acquire',
    held,
  );
  fs.writeFileSync(settings, JSON.stringify({ ...cfg, review_required: 'none' }));
  const free = await lock({ op: 'acquire', path: 'src/cart.go', agent: 'bob' });
  check(free && free.startsWith('ok: locked src/cart.go'), 'the refused acquire left no lease', free);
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
