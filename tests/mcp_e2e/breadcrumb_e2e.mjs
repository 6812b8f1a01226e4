// End-to-end test of the memory breadcrumb (code_query with with_memory) and
// of the prompt memory (memory_get with brief and a query) with the real MCP
// client (the SDK's StreamableHTTPClientTransport) against the daemon binary.
// The memory is written through memory_set and notes_set over MCP.
//
// Usage: node breadcrumb_e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { connectClient, textOf, scriptArgs } from './client.mjs';
import { checker, sleep, startDaemon } from './daemon.mjs';
import { waitBound } from '../testing/bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { bin, sdk } = scriptArgs('breadcrumb_e2e', here);
const counts = checker();
const check = counts.check;

const d = await startDaemon(bin, {
  prefix: 'zv-crumb-e2e-',
  projects: [
    {
      id: 'shop',
      files: {
        'lib/pay.go':
          'package lib\n\n// Refund gives the money of an order back.\nfunc Refund(order string) error {\n' +
          '\treturn nil\n}\n',
      },
    },
  ],
});
const root = d.root('shop');

async function main() {
  check(d.up, 'daemon answers GET /mcp', d.output());
  if (!d.up) return;
  const { client } = await connectClient(sdk, 'crumb-e2e', `${d.base}/mcp`);
  const call = async (name, args, agent = 'ann') =>
    textOf(await client.callTool({ name, arguments: { root, agent, ...args } }));

  let q;
  for (const end = Date.now() + waitBound(20000); Date.now() < end; ) {
    q = await call('code_query', { query: 'Refund' });
    if (q && q.includes('lib/pay.go')) break;
    await sleep(100);
  }
  check(q && !q.includes('memory:'), 'code_query without with_memory has no breadcrumb', q);

  // The searches of the hour (this call's own row included) and no to-do.
  const first = await call('code_query', { query: 'Refund', with_memory: true });
  const plain = /\n⏺ memory: 0 edit\(s\) · (\d+) search\(es\) in the last hour — memory_get\(events:true, since:"1h"\) for the details\n$/.exec(
    first || '',
  );
  check(plain && Number(plain[1]) >= 2, 'with_memory ends with the breadcrumb of the hour', first);

  // An open to-do and a note of the hour.
  const todo = await call('notes_set', { op: 'create', kind: 'todo', title: 'refund partial orders' });
  check(todo && !/^error/.test(todo), 'a to-do note is written', todo);
  const crumb = await call('code_query', { query: 'Refund', with_memory: true });
  check(
    /\n⏺ memory: ⚠ 1 open todo · 1 note\(s\) · 0 edit\(s\) · \d+ search\(es\) in the last hour — memory_get\(events:true, since:"1h"\) · notes_get\(op:"list",kind:"todo"\) for the todos for the details\n$/.test(
      crumb || '',
    ),
    'the breadcrumb counts the open to-do and the note',
    crumb,
  );

  // The prompt memory: a decision through memory_set.
  const saved = await call('memory_set', {
    summary: 'payments work',
    topic: 'Shop.Pay',
    decisions: [{ title: 'refunds go through the ledger', why: 'audit trail' }],
  });
  check(/^memory saved: m_/.test(saved || ''), 'memory_set stores the decision', saved);
  const prompt = (text, agent) => call('memory_get', { brief: true, query: text }, agent);
  const p1 = await prompt('how do refunds reach the ledger?', 'ann');
  check(
    p1 && p1.split('\n').includes('decision: refunds go through the ledger'),
    'memory_get with a brief and a query answers the decision line',
    p1,
  );
  check(!/not available/.test(p1 || ''), 'no not-available line', p1);
  const p2 = await prompt('how do refunds reach the ledger?', 'ann');
  check(p2 !== undefined && !(p2 || '').includes('decision: refunds'), 'the same caller is not told twice in a row', p2);
  const p3 = await prompt('how do refunds reach the ledger?', 'bob');
  check((p3 || '').includes('decision: refunds go through the ledger'), 'another caller is told', p3);
  const filler = await prompt('please fix it now', 'carl');
  check(filler === '', 'a prompt of filler words answers nothing', filler);

  await client.close();
}

try {
  await main();
} catch (e) {
  counts.check(false, 'no exception', e.stack || e);
} finally {
  await d.stop();
}
console.log(counts.failures ? `breadcrumb_e2e: ${counts.failures} failure(s)` : 'breadcrumb_e2e: all passed');
process.exit(counts.failures ? 1 : 0);
