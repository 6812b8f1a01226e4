// A real MCP client (the SDK's StreamableHTTPClientTransport) for the call
// binding tests: sends one bare tools/call on a connection of its own (no
// initialize, no Mcp-Session-Id, as the offline outbox replays it), then
// connects an initialized client and makes the calls given, in order. Prints
// one JSON line per call: {"name", "text"} or {"name", "error"}.
//
// Usage: node bind_client.mjs <base url> <npm folder> <calls as JSON>
//   calls: [{"name": tool, "arguments": {...}, "bare": true?}, ...]
// Exit 0 when every call was made, 1 on a failure, 77 without the SDK.
import { bareToolCall, loadSdk, textOf } from './client.mjs';

const [base, npmDir, callsJSON] = process.argv.slice(2);
const sdk = loadSdk(npmDir, 'bind_client: ');

const calls = JSON.parse(callsJSON);
let client;
try {
  for (const call of calls) {
    if (call.bare) {
      const r = await bareToolCall(new URL('/mcp', base), call.name, call.arguments);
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
