// End-to-end test of the MCP server with a real MCP client (the SDK's
// StreamableHTTPClientTransport and SSEClientTransport) against the daemon
// binary: a temporary machine (ProgramData, HOME, XDG_*), a small registered
// Go project, a free port on 127.0.0.1.
//
// Usage: node e2e.mjs <zorvane binary> [npm folder with node_modules]
// Exit 0 on success, 1 on a failure, 77 when the client packages are missing.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checker, sleep, startDaemon } from './daemon.mjs';
import { connectClient, loadSdk } from './client.mjs';
import { waitBound } from '../testing/bounds.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2] && path.resolve(process.argv[2]);
const npmDir = process.argv[3] || path.join(here, '..', 'npm');
if (!bin || !fs.existsSync(bin)) {
  console.error(`e2e: no daemon binary: ${bin}`);
  process.exit(1);
}

const sdk = loadSdk(npmDir, 'e2e: skipped, ');

const checks = checker();
const check = checks.check;

// A machine of its own with the fixture project.
const d = await startDaemon(bin, {
  projects: [
    {
      id: 'shop',
      files: {
        'lib/greet.go':
          'package lib\n\n// Greet returns a greeting for a name.\nfunc Greet(name string) string {\n' +
          '\treturn "hello " + salutation() + name\n}\n',
        'lib/salutation.go': 'package lib\n\nfunc salutation() string {\n\treturn "dear "\n}\n',
      },
    },
  ],
});
const base = d.base;

function text(result) {
  const c = result && result.content;
  return Array.isArray(c) && c.length === 1 && c[0].type === 'text' ? c[0].text : undefined;
}

async function main() {
  check(d.up, 'daemon answers GET /mcp', d.output());
  if (!d.up) return;

  const plain = await (await fetch(`${base}/mcp`)).json();
  check(
    plain.name === 'zorvane' && plain.transport === 'streamable-http' && plain.version === '2.0',
    'GET /mcp names the endpoint',
    JSON.stringify(plain),
  );
  const refused = await fetch(`${base}/mcp`, { headers: { Accept: 'text/event-stream' } });
  check(refused.status === 405 && refused.headers.get('allow') === 'POST', 'GET event stream gets 405');

  // Streamable HTTP, core profile.
  const { client: core, transport: coreT } = await connectClient(sdk, 'zorvane-e2e', `${base}/mcp`);
  check(/^[0-9a-f]{32}$/.test(coreT.sessionId || ''), 'initialize issues an Mcp-Session-Id', coreT.sessionId);
  check(core.getServerVersion()?.name === 'zorvane', 'server info', JSON.stringify(core.getServerVersion()));
  const coreTools = await core.listTools();
  check(coreTools.tools.length === 14, 'tools/list core profile: 14 tools', coreTools.tools.length);
  check(coreTools.tools[0].name === 'memory_set', 'core list in catalogue order', coreTools.tools[0].name);
  check(
    coreTools.tools.every((t) => t.inputSchema.type === 'object' && t.annotations && 'readOnlyHint' in t.annotations),
    'every tool has an object schema and its hints',
  );

  // The index is built in the background: wait for the symbol.
  let q;
  for (const end = Date.now() + waitBound(20000); Date.now() < end; ) {
    q = text(await core.callTool({ name: 'code_query', arguments: { query: 'Greet' } }));
    if (q && q.includes('lib/greet.go')) break;
    await sleep(100);
  }
  check(
    q &&
      q.startsWith('files named like the query:\n  lib/greet.go (1 symbols)\n') &&
      q.includes('\ncode_query "Greet":\n') &&
      q.includes('Greet') &&
      q.includes('lib/greet.go:4'),
    'code_query answers the file matches and the symbol line',
    q,
  );

  const ctx = text(await core.callTool({ name: 'code_context', arguments: { name: 'Greet' } }));
  check(
    ctx &&
      ctx.startsWith('Greet [function] lib/greet.go:4\nfunc Greet(name string) string {\n') &&
      ctx.includes('\n\ncalls:\nsalutation lib/salutation.go:3'),
    'code_context answers header, source and calls',
    ctx,
  );

  const help = text(await core.callTool({ name: 'code_help', arguments: { tool: 'code_query' } }));
  check(help && help.startsWith('# code_query\n\n'), 'code_help gives a guide', help);

  let unknown;
  try {
    await core.callTool({ name: 'no_such_tool', arguments: {} });
  } catch (e) {
    unknown = e;
  }
  check(unknown && /unknown tool: no_such_tool/.test(String(unknown.message)), 'unknown tool is a JSON-RPC error', unknown);

  check(JSON.stringify(await core.ping()) === '{}', 'ping');

  const note = await fetch(`${base}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
  });
  check(note.status === 202 && (await note.text()) === '', 'a notification is answered 202 without a body');

  const batch = await fetch(`${base}/mcp`, {
    method: 'POST',
    body: JSON.stringify([{ jsonrpc: '2.0', id: 1, method: 'ping' }]),
  });
  check(
    batch.status === 400 && (await batch.text()) === 'invalid JSON: batches are not supported\n',
    'a batch gets 400 saying batches are not supported',
  );
  await core.close();

  // Full profile.
  const { client: full } = await connectClient(sdk, 'zorvane-e2e-full', `${base}/mcp?profile=full`);
  const fullTools = await full.listTools();
  check(fullTools.tools.length === 19, 'tools/list full profile: 19 tools', fullTools.tools.length);
  check(fullTools.tools.at(-1).name === 'tasks_report', 'full list ends with tasks_report');
  await full.close();

  // SSE.
  const { client: sse } = await connectClient(sdk, 'zorvane-e2e-sse', `${base}/sse`, { sse: true });
  const sseTools = await sse.listTools();
  check(sseTools.tools.length === 14, 'SSE tools/list core profile: 14 tools', sseTools.tools.length);
  const sq = text(await sse.callTool({ name: 'code_query', arguments: { query: 'salutation' } }));
  check(sq && sq.includes('lib/salutation.go:3'), 'SSE code_query', sq);
  const sc = text(await sse.callTool({ name: 'code_context', arguments: { name: 'salutation' } }));
  check(sc && sc.startsWith('salutation [function] lib/salutation.go:3\n'), 'SSE code_context', sc);
  check(JSON.stringify(await sse.ping()) === '{}', 'SSE ping');
  await sse.close();

  const { client: sseFull } = await connectClient(sdk, 'zorvane-e2e-sse-full', `${base}/sse?profile=full`, {
    sse: true,
  });
  check((await sseFull.listTools()).tools.length === 19, 'SSE tools/list full profile: 19 tools');
  await sseFull.close();
}

try {
  await main();
} catch (e) {
  checks.failures++;
  console.log(`FAIL unexpected: ${e && e.stack ? e.stack : e}`);
} finally {
  await d.stop();
}
if (checks.failures) {
  console.log(`${checks.failures} check(s) failed\n--- daemon output ---\n${d.output()}`);
  process.exit(1);
}
console.log('all checks passed');
process.exit(0);
