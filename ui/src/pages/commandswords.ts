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
  // The daemon refuses the command without the agent's codename.
  agent: boolean;
}

// The flag of the commands that need the agent's codename, as they run.
export const kAgentFlag = "--agent=<codename>";

// Words after the program name; "{id}" is the project's id; true for the
// commands the daemon answers only with a codename (the code reads, the
// archive run, the project requests).
const kRows: ReadonlyArray<[string, string, boolean]> = [
  ["query", "query {id} <term>", true],
  ["grep", "grep {id} <pattern>", true],
  ["context", "context {id} <symbol>", true],
  ["tree", "tree {id} <symbol> 2 2", true],
  ["outline", "outline {id} <file>", true],
  ["read", "read {id} <file> 1 80", true],
  ["domain", "domain {id} <domain>", true],
  ["compare", "compare {id} <symbol-a> <symbol-b>", true],
  ["archivedry", "archive {id} --all --dry-run", true],
  ["archivelist", "archive {id} --list", false],
  ["rename", "project rename {id} <new name>", true],
  ["move", "project move {id} <new folder>", true],
  ["procedure", "procedure {id}", false],
  ["verify", "verify {id}", false],
];

export function projectCommands(binary: string, id: string): CommandRow[] {
  const bin = shellWord(binary || "zorvane");
  const pid = shellWord(id);
  return kRows.map(([key, words, agent]) => ({
    key,
    agent,
    line: `${bin} ${words.split("{id}").join(pid)}${agent ? " " + kAgentFlag : ""}`,
  }));
}

// The MCP address on this machine's loopback for the port the page was
// served from (location.port: empty for the scheme's default, 80).
export function mcpAddress(port: string): string {
  const p = /^\d{1,5}$/.test(port) ? port : "80";
  return `http://127.0.0.1:${p}/mcp`;
}
