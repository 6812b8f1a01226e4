// A real MCP client (the SDK's StreamableHTTPClientTransport) for the agent
// task tools: lists the tools of a profile on a connection of its own, sends
// bare tools/call requests (no initialize, no Mcp-Session-Id) and makes
// calls on one initialized client of the full profile, in the order given.
// Prints one JSON line per step: {"tools": [names]}, {"name", "text"} or
// {"name", "error"}.
//
// Usage: node tasks_client.mjs <base url> <npm folder> <steps as JSON>
//   steps: [{"list": "core"|"full"} | {"name": tool, "arguments": {...}, "bare": true?}, ...]
// Exit 0 when every step was made, 1 on a failure, 77 without the SDK.
import { bareToolCall, connectClient, loadSdk, textOf } from './client.mjs';

const [base, npmDir, stepsJSON] = process.argv.slice(2);
const sdk = loadSdk(npmDir, 'tasks_client: ');

let client;
try {
  for (const step of JSON.parse(stepsJSON)) {
    if (step.list) {
      const url = step.list === 'full' ? `${base}/mcp?profile=full` : `${base}/mcp`;
      const { client: c } = await connectClient(sdk, 'tasks-e2e-list', url);
      const r = await c.listTools();
      console.log(JSON.stringify({ tools: r.tools.map((t) => t.name) }));
      await c.close();
      continue;
    }
    if (step.bare) {
      const r = await bareToolCall(new URL('/mcp?profile=full', base), step.name, step.arguments);
      console.log(JSON.stringify({ name: step.name, text: textOf(r.result), error: r.error }));
      continue;
    }
    if (!client) ({ client } = await connectClient(sdk, 'tasks-e2e', `${base}/mcp?profile=full`));
    try {
      const r = await client.callTool({ name: step.name, arguments: step.arguments || {} });
      console.log(JSON.stringify({ name: step.name, text: textOf(r) }));
    } catch (e) {
      console.log(JSON.stringify({ name: step.name, error: String(e.message) }));
    }
  }
} catch (e) {
  console.error(`tasks_client: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
} finally {
  if (client) await client.close();
}
process.exit(0);
