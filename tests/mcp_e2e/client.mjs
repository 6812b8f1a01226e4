// The real MCP client (@modelcontextprotocol/sdk from an npm folder) as the
// MCP tests use it: loading the package, and one connected client over
// Streamable HTTP or SSE.
import { createRequire } from 'node:module';
import path from 'node:path';

// The client classes from <npmDir>/node_modules; exits 77 (skipped) when the
// package is missing, after printing "<label>@modelcontextprotocol/sdk is not
// installed in ...".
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
    process.exit(77);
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
