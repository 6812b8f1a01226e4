// One MCP tool call with the real MCP client (the SDK's
// StreamableHTTPClientTransport) against a running daemon; prints the text of
// the answer. The daemon tests use it where they prepare the project's
// stores themselves.
//
// Usage: node calltool.mjs <npm folder> <mcp url> <tool> <JSON arguments>
//        [<tool> <JSON arguments> ...]
// More than one call runs in the one session, in order; their texts are
// printed one after another, separated by a line holding only "\x1e".
// Exit 0 with the text on standard output, 1 on a failure, 77 when the client
// package is missing.
import { connectClient, loadSdk } from './client.mjs';

const [npmDir, url, ...calls] = process.argv.slice(2);
const sdk = loadSdk(npmDir, 'calltool: ');

try {
  const { client } = await connectClient(sdk, 'zorvane-calltool', url);
  for (let i = 0; i < calls.length; i += 2) {
    const res = await client.callTool({ name: calls[i], arguments: JSON.parse(calls[i + 1] || '{}') });
    if (i > 0) process.stdout.write('\n\x1e\n');
    process.stdout.write((res.content || []).map((c) => c.text || '').join(''));
  }
  await client.close();
  process.exit(0);
} catch (e) {
  console.error(`calltool: ${e.stack || e}`);
  process.exit(1);
}
