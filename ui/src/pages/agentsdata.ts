// The pure parts of the Agents page: the records of /api/agents as the page
// reads them, the short token form, the cache share, whether a task's prompt
// cache is still warm, and the order of sessions with their sub-agents.

export interface AgentSession {
  id: string;
  name?: string;
  // The codename the agent gave in its calls.
  declared?: string;
  agent_type?: string;
  model?: string;
  source?: string;
  status?: string; // as shown: "active", "idle", "ended"
  end_reason?: string;
  parent?: string;
  started?: string;
  last_seen?: string;
  mcp_calls?: number;
  task_id?: string;
}

export interface UsageTokens {
  input?: number;
  output?: number;
  cache_write?: number;
  cache_write_1h?: number;
  cache_read?: number;
}

export interface AgentTask {
  id: string;
  kind?: string;
  session_id?: string;
  started_by?: string;
  started_by_id?: string;
  agent_type?: string;
  model?: string;
  description?: string;
  status?: string;
  status_note?: string;
  created?: string;
  updated?: string;
  ended?: string;
  turns?: number;
  prompts?: number;
  tokens?: UsageTokens;
  cost_usd?: number;
  cost_known?: boolean;
  restarts?: number;
  last_turn?: string;
  last_context?: number;
  ttl_1h?: boolean;
  reads?: number;
  checkpoints?: number;
}

export interface AgentTurn {
  k: string;
  th: string;
  ts: string;
  m?: string;
  in: number;
  out: number;
  cw5: number;
  cw1h: number;
  cr: number;
  rs?: boolean;
  inv?: boolean;
  cause?: string;
  gap?: number;
}

// The stored form writes an unset time as the zero time.
export function timeOrNull(s: string | undefined | null): string | null {
  if (!s || s.startsWith("0001-01-01")) return null;
  return s;
}

// "1.2M", "12.3k", "950": the short token form the agents' tools use.
export function humanTokens(n: number | undefined): string {
  const v = n || 0;
  if (v > 999_999_999) return `${(v / 1e9).toFixed(2)}B`;
  if (v > 999_999) return `${(v / 1e6).toFixed(1)}M`;
  if (v >= 1000) return `${(v / 1000).toFixed(1)}k`;
  return String(v);
}

// Cache reads as a share of input, both cache writes and cache reads, in
// percent to one decimal; 0 when there is nothing.
export function cacheShare(t: UsageTokens | undefined): number {
  if (!t) return 0;
  const sum = (t.input || 0) + (t.cache_write || 0) + (t.cache_write_1h || 0) + (t.cache_read || 0);
  if (sum <= 0) return 0;
  return Math.round(((t.cache_read || 0) / sum) * 1000) / 10;
}

export type Warmth = { kind: "none" } | { kind: "warm"; minutesLeft: number } | { kind: "cold"; idleMinutes: number };

// A prompt cache lives 5 minutes after the last turn (60 with the hour's
// cache); warm while less than that has passed.
export function warmth(task: AgentTask, nowMs: number): Warmth {
  const last = timeOrNull(task.last_turn);
  if (!last) return { kind: "none" };
  const idle = (nowMs - Date.parse(last)) / 60000;
  const life = task.ttl_1h ? 60 : 5;
  if (idle < life) return { kind: "warm", minutesLeft: Math.round((life - idle) * 10) / 10 };
  return { kind: "cold", idleMinutes: Math.round(idle) };
}

// Parents first, each followed by its sub-agents (in the answer's order).
export function orderSessions(rows: AgentSession[]): { row: AgentSession; depth: number }[] {
  const ids = new Set(rows.map((r) => r.id));
  const byParent = new Map<string, AgentSession[]>();
  for (const r of rows) {
    const p = r.parent && ids.has(r.parent) ? r.parent : "";
    if (!byParent.has(p)) byParent.set(p, []);
    byParent.get(p)!.push(r);
  }
  const out: { row: AgentSession; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (p: string, depth: number) => {
    for (const r of byParent.get(p) || []) {
      if (seen.has(r.id)) continue;
      seen.add(r.id);
      out.push({ row: r, depth });
      if (depth < 8) walk(r.id, depth + 1);
    }
  };
  walk("", 0);
  // Rows caught in a parent cycle are shown at the top level.
  for (const r of rows) if (!seen.has(r.id)) out.push({ row: r, depth: 0 });
  return out;
}

// The name a session is shown by: the codename its agent gave, else the
// name the daemon numbered it with ("Claude Code 2"), else its code.
export function sessionName(s: AgentSession): string {
  return (s.declared || "").trim() || (s.name || "").trim() || s.id;
}
