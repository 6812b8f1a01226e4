// The command-line words of one project, with its id filled in and quoted
// for a POSIX shell, and the MCP address of this daemon. Placeholders in
// angle brackets are left for the person to fill.

// One word for a POSIX shell: kept as it is when it holds only safe
// characters, else in single quotes (a quote inside as '\'').
export function shellWord(s: string): string {
  if (s !== "" && /^[A-Za-z0-9_@%+=:,./-]+$/.test(s)) return s;
  return "'" + s.replace(/'/g, "'\\''") + "'";
}

export interface CommandRow {
  // The key of the row's description under "commands.rows".
  key: string;
  line: string;
}

// Words after the program name; "{id}" is the project's id.
const kRows: ReadonlyArray<[string, string]> = [
  ["query", "query {id} <term>"],
  ["grep", "grep {id} <pattern>"],
  ["context", "context {id} <symbol>"],
  ["tree", "tree {id} <symbol> 2 2"],
  ["outline", "outline {id} <file>"],
  ["read", "read {id} <file> 1 80"],
  ["domain", "domain {id} <domain>"],
  ["compare", "compare {id} <symbol-a> <symbol-b>"],
  ["archivedry", "archive {id} --all --dry-run"],
  ["archivelist", "archive {id} --list"],
  ["rename", "project rename {id} <new name>"],
  ["move", "project move {id} <new folder>"],
  ["procedure", "procedure {id}"],
  ["verify", "verify {id}"],
];

export function projectCommands(binary: string, id: string): CommandRow[] {
  const bin = shellWord(binary || "zorvane");
  const pid = shellWord(id);
  return kRows.map(([key, words]) => ({ key, line: `${bin} ${words.split("{id}").join(pid)}` }));
}

// The MCP address on this machine's loopback for the port the page was
// served from (location.port: empty for the scheme's default, 80).
export function mcpAddress(port: string): string {
  const p = /^\d{1,5}$/.test(port) ? port : "80";
  return `http://127.0.0.1:${p}/mcp`;
}
