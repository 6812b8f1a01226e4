// The real MCP client (@modelcontextprotocol/sdk from an npm folder) as the
// MCP tests use it: loading the package, and one connected client over
// Streamable HTTP or SSE.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import path from 'node:path';
import { missing } from '../testing/require.mjs';

// The client classes from <npmDir>/node_modules; exits 77 (skipped; 1 under
// ZV_TEST_REQUIRE=all) when the package is missing, after printing
// "<label>@modelcontextprotocol/sdk is not installed in ...".
// The command line every end-to-end script takes: the daemon binary (argv[2],
// which must exist: exit 1 without it) and the npm folder with the client
// packages (argv[3], else tests/npm: exit 77 without them).
export function scriptArgs(name, here) {
  const bin = process.argv[2] && path.resolve(process.argv[2]);
  const npmDir = process.argv[3] || path.join(here, '..', 'npm');
  if (!bin || !fs.existsSync(bin)) {
    console.error(`${name}: no daemon binary: ${bin}`);
    process.exit(1);
  }
  return { bin, npmDir, sdk: loadSdk(npmDir, `${name}: skipped, `) };
}

export function loadSdk(npmDir, label) {
  try {
    const require = createRequire(path.join(npmDir, 'package.json'));
    return {
      Client: require('@modelcontextprotocol/sdk/client/index.js').Client,
      StreamableHTTPClientTransport: require('@modelcontextprotocol/sdk/client/streamableHttp.js')
        .StreamableHTTPClientTransport,
      SSEClientTransport: require('@modelcontextprotocol/sdk/client/sse.js').SSEClientTransport,
    };
  } catch (e) {
    console.error(`${label}@modelcontextprotocol/sdk is not installed in ${npmDir}: ${e.message}`);
    missing(`@modelcontextprotocol/sdk in ${npmDir}`);
  }
}

// { client, transport }: a client named `name` connected to `url` over
// Streamable HTTP, or over SSE when sse is true.
export async function connectClient(sdk, name, url, { sse = false } = {}) {
  const client = new sdk.Client({ name, version: '1.0.0' });
  const transport = sse
    ? new sdk.SSEClientTransport(new URL(url))
    : new sdk.StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  return { client, transport };
}

// The text of a tool result holding exactly one text item, else undefined.
export function textOf(result) {
  const c = result && result.content;
  return Array.isArray(c) && c.length === 1 && c[0].type === 'text' ? c[0].text : undefined;
}

// One tools/call POSTed to `url` on a fresh connection that is closed
// afterwards (no initialize, no Mcp-Session-Id); resolves to the decoded
// JSON-RPC answer.
export function bareToolCall(url, name, args) {
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'tools/call',
    params: { name, arguments: args },
  });
  return new Promise((resolve, reject) => {
    const req = http.request(
      url,
      { method: 'POST', agent: false, headers: { 'Content-Type': 'application/json', Connection: 'close' } },
      (res) => {
        let data = '';
        res.on('data', (d) => (data += d));
        res.on('end', () => resolve(JSON.parse(data)));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}
