// Several MCP tool calls in order over one session of the real MCP client
// (the SDK's StreamableHTTPClientTransport) against a running daemon. Prints
// one JSON array: per call {"text": …} for an answer, or {"code": …,
// "message": …} for a JSON-RPC error (the message as the server sent it).
//
// Usage: node calls.mjs <npm folder> <mcp url> <JSON array of {name, arguments}>
// Exit 0 with the array on standard output, 1 on a failure, 77 when the
// client package is missing.
import { connectClient, loadSdk } from './client.mjs';

const [npmDir, url, callsText] = process.argv.slice(2);
const sdk = loadSdk(npmDir, 'calls: ');

try {
  const { client } = await connectClient(sdk, 'zorvane-calls', url);
  const out = [];
  for (const c of JSON.parse(callsText)) {
    try {
      const res = await client.callTool({ name: c.name, arguments: c.arguments || {} });
      out.push({ text: (res.content || []).map((x) => x.text || '').join('') });
    } catch (e) {
      if (typeof e.code !== 'number') throw e;
      const prefix = `MCP error ${e.code}: `;
      const msg = String(e.message || '');
      out.push({ code: e.code, message: msg.startsWith(prefix) ? msg.slice(prefix.length) : msg });
    }
  }
  process.stdout.write(JSON.stringify(out));
  await client.close();
  process.exit(0);
} catch (e) {
  console.error(`calls: ${e.stack || e}`);
  process.exit(1);
}
