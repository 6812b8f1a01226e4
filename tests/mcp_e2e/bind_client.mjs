// A real MCP client (the SDK's StreamableHTTPClientTransport) for the call
// binding tests: sends one bare tools/call on a connection of its own (no
// initialize, no Mcp-Session-Id, as the offline outbox replays it), then
// connects an initialized client and makes the calls given, in order. Prints
// one JSON line per call: {"name", "text"} or {"name", "error"}.
//
// Usage: node bind_client.mjs <base url> <npm folder> <calls as JSON>
//   calls: [{"name": tool, "arguments": {...}, "bare": true?}, ...]
// Exit 0 when every call was made, 1 on a failure, 77 without the SDK.
import { createRequire } from 'node:module';
import http from 'node:http';
import path from 'node:path';

const [base, npmDir, callsJSON] = process.argv.slice(2);
let sdk;
try {
  const require = createRequire(path.join(npmDir, 'package.json'));
  sdk = {
    Client: require('@modelcontextprotocol/sdk/client/index.js').Client,
    StreamableHTTPClientTransport: require('@modelcontextprotocol/sdk/client/streamableHttp.js')
      .StreamableHTTPClientTransport,
  };
} catch (e) {
  console.error(`bind_client: @modelcontextprotocol/sdk is not installed in ${npmDir}: ${e.message}`);
  process.exit(77);
}

function textOf(result) {
  const c = result && result.content;
  return Array.isArray(c) && c.length === 1 && c[0].type === 'text' ? c[0].text : undefined;
}

// One POST /mcp on a fresh connection that is closed afterwards.
function bare(call) {
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'tools/call',
    params: { name: call.name, arguments: call.arguments },
  });
  const url = new URL('/mcp', base);
  return new Promise((resolve, reject) => {
    const req = http.request(
      url,
      {
        method: 'POST',
        agent: false,
        headers: { 'Content-Type': 'application/json', Connection: 'close' },
      },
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

const calls = JSON.parse(callsJSON);
let client;
try {
  for (const call of calls) {
    if (call.bare) {
      const r = await bare(call);
      console.log(JSON.stringify({ name: call.name, text: textOf(r.result), error: r.error }));
      continue;
    }
    if (!client) {
      client = new sdk.Client({ name: 'bind-e2e', version: '1.0.0' });
      await client.connect(new sdk.StreamableHTTPClientTransport(new URL('/mcp', base)));
    }
    try {
      const r = await client.callTool({ name: call.name, arguments: call.arguments });
      console.log(JSON.stringify({ name: call.name, text: textOf(r) }));
    } catch (e) {
      console.log(JSON.stringify({ name: call.name, error: String(e.message) }));
    }
  }
} catch (e) {
  console.error(`bind_client: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
} finally {
  if (client) await client.close();
}
process.exit(0);
