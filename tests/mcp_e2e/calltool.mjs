// One MCP tool call with the real MCP client (the SDK's
// StreamableHTTPClientTransport) against a running daemon; prints the text of
// the answer. The daemon tests use it where they prepare the project's
// stores themselves.
//
// Usage: node calltool.mjs <npm folder> <mcp url> <tool> <JSON arguments>
// Exit 0 with the text on standard output, 1 on a failure, 77 when the client
// package is missing.
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, url, tool, argsText] = process.argv.slice(2);
let sdk;
try {
  const require = createRequire(path.join(npmDir, 'package.json'));
  sdk = {
    Client: require('@modelcontextprotocol/sdk/client/index.js').Client,
    StreamableHTTPClientTransport: require('@modelcontextprotocol/sdk/client/streamableHttp.js')
      .StreamableHTTPClientTransport,
  };
} catch (e) {
  console.error(`calltool: @modelcontextprotocol/sdk is not installed in ${npmDir}: ${e.message}`);
  process.exit(77);
}

try {
  const client = new sdk.Client({ name: 'zorvane-calltool', version: '1.0.0' });
  await client.connect(new sdk.StreamableHTTPClientTransport(new URL(url)));
  const res = await client.callTool({ name: tool, arguments: JSON.parse(argsText || '{}') });
  process.stdout.write((res.content || []).map((c) => c.text || '').join(''));
  await client.close();
  process.exit(0);
} catch (e) {
  console.error(`calltool: ${e.stack || e}`);
  process.exit(1);
}
