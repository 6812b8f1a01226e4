// mcp-proxy.sh against a real MCP client: the SDK's StdioClientTransport
// spawns it while the daemon is down, then the daemon starts and the client
// is told to fetch the tools again; the stub gives the HTML error page; a raw
// pipe checks notifications, closed input and the private folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { scripts, sleep, waitFor } from './machine.mjs';

export async function proxyCases({ check, m, st, npmDir }) {
  const require = createRequire(path.join(npmDir, 'package.json'));
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  const { ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');
  const proxy = path.join(scripts, 'mcp-proxy.sh');
  const root = m.root('proj');

  await m.stop();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-proxy-'));
  const transport = new StdioClientTransport({
    command: 'bash',
    args: [proxy, `--port=${m.port}`],
    env: { PATH: process.env.PATH, HOME: m.env.HOME, TMPDIR: tmp, LANG: 'C.UTF-8' },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'hooks-e2e', version: '1.0.0' });
  let changed = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    changed++;
  });
  try {
    await client.connect(transport);
    const down = `Zorvane daemon not reachable on 127.0.0.1:${m.port}. Start it (zorvane start, or open the Zorvane app); the tools come back by themselves when it answers.`;
    check(client.getServerCapabilities()?.tools?.listChanged === true && client.getServerVersion()?.version === 'proxy', 'daemon down: initialize answered locally with tools.listChanged');
    const none = await client.listTools();
    check(none.tools.length === 0, 'daemon down: an empty tool list');
    const call = await client.callTool({ name: 'code_query', arguments: { root, query: 'Util' } });
    check(call.isError === true && call.content?.[0]?.text === down, 'daemon down: a tool call answers the down text as an error', JSON.stringify(call));
    check(stderr.includes(`zorvane-mcp: daemon not reachable on 127.0.0.1:${m.port}`), 'the going-away line on standard error', stderr);

    check(await m.start(), 'the daemon starts again');
    const got = await waitFor(() => changed > 0, 15000);
    check(got, 'notifications/tools/list_changed when the daemon is back', stderr);
    const tools = await client.listTools();
    const names = tools.tools.map((t) => t.name);
    check(names.includes('code_query') && names.includes('memory_get'), "the daemon's real tools", names.join(' '));
    const q = await client.callTool({ name: 'code_query', arguments: { root, agent: 'tester', query: 'Util' } });
    check(!q.isError && /util\.go/.test(q.content?.[0]?.text || ''), 'code_query is answered by the daemon', JSON.stringify(q).slice(0, 400));
  } finally {
    await client.close().catch(() => {});
  }

  // An HTML error page, a notification, and the end of input.
  st.set({ '/mcp': { status: 500, type: 'text/html', body: '<html><body>"Internal" \\ error</body></html>' } });
  const tmp2 = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-proxy-'));
  const p = spawn('bash', [proxy, `--port=${st.port}`], {
    env: { PATH: process.env.PATH, TMPDIR: tmp2, LANG: 'C.UTF-8' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let code = null;
  p.stdout.on('data', (d) => (out += d));
  p.on('exit', (c) => (code = c));
  p.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  p.stdin.write('{"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}}\r\n');
  await waitFor(() => out.includes('\n'), 5000);
  await sleep(300);
  const lines = out.split('\n').filter(Boolean);
  const e = JSON.parse(lines[0] || '{}');
  check(
    lines.length === 1 && e.id === 7 && e.error?.code === -32603 &&
      e.error.message === 'zorvane daemon answered HTTP 500: <html><body>Internal  error</body></html>',
    'an HTML 500 becomes -32603 naming the status; the notification gets no answer',
    out,
  );
  const inFolder = fs.readdirSync(tmp2).length;
  p.stdin.end();
  await waitFor(() => code !== null, 5000);
  check(inFolder === 1 && code === 0 && fs.readdirSync(tmp2).length === 0, 'closed input: exit 0 and its folder gone', `${inFolder} ${code}`);
  fs.rmSync(tmp, { recursive: true, force: true });
  fs.rmSync(tmp2, { recursive: true, force: true });
}
