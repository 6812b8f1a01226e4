// The pure parts of a task's usage report on the Agents page: the report as
// GET /api/agents/tasks/{id}/report answers it, the segments of its stacked
// token bar, and the signed percent of the comparison with the project.
import type { UsageTokens } from "./agentsdata";

export interface AgentThreadReport {
  id: string;
  turns: number;
  tokens: UsageTokens;
  total_tokens: number;
  cache_pct: number;
  cost_usd: number;
  restarts: number;
}

export interface AgentRestartReport {
  ts: string;
  kind: "restart" | "invalidation";
  thread: string;
  context: number;
  rewritten: number;
  gap_min: number;
  cause: string;
  write_cost_usd: number;
}

export interface AgentProjectAvg {
  tasks: number;
  avg_tokens: number;
  avg_cost_usd: number;
  avg_turns: number;
  avg_cache_pct: number;
  delta_tokens_pct: number;
  delta_cost_pct: number;
}

export interface AgentUsageReport {
  version: number;
  generated: string;
  task_id: string;
  kind: string;
  session_id?: string;
  session_name?: string;
  models: string[];
  status: string;
  description?: string;
  first_turn: string;
  last_turn: string;
  duration_min: number;
  idle_min: number;
  idle_total_min: number;
  warm: boolean;
  ttl: string;
  expires_in_min: number;
  context: number;
  turns: number;
  prompts: number;
  resumes: number;
  tokens: UsageTokens;
  total_tokens: number;
  new_tokens: number;
  cache_pct: number;
  cost_usd: number;
  cost_known: boolean;
  cost_note: string;
  restarts: AgentRestartReport[];
  invalidations: AgentRestartReport[];
  restarts_cost_usd: number;
  pauses: number;
  reads: number;
  reads_reread: number;
  read_files: number;
  read_chars: number;
  checkpoints: number;
  points_given: number;
  main: AgentThreadReport;
  children: AgentThreadReport[];
  child_totals: AgentThreadReport;
  project_avg?: AgentProjectAvg;
}

export type TokenKind = "input" | "cache_write" | "cache_write_1h" | "cache_read" | "output";
export const tokenKinds: TokenKind[] = ["input", "cache_write", "cache_write_1h", "cache_read", "output"];

export interface TokenSegment {
  kind: TokenKind;
  tokens: number;
  // Share of all tokens in percent (0 to 100), one decimal.
  pct: number;
}

// The stacked bar's segments in a fixed order; kinds without tokens are left
// out, and the shares add up to 100 (the last segment takes the rounding).
export function tokenSegments(t: UsageTokens | undefined): TokenSegment[] {
  const tok = t || {};
  const counts = tokenKinds.map((kind) => ({ kind, tokens: Math.max(0, tok[kind] || 0) }));
  const total = counts.reduce((s, c) => s + c.tokens, 0);
  if (total <= 0) return [];
  const shown = counts.filter((c) => c.tokens > 0);
  let used = 0;
  return shown.map((c, i) => {
    const pct = i === shown.length - 1 ? Math.round((100 - used) * 10) / 10 : Math.round((c.tokens / total) * 1000) / 10;
    used += pct;
    return { kind: c.kind, tokens: c.tokens, pct };
  });
}

// "+12.5%", "-3.0%", "+0.0%".
export function signedPct(v: number | undefined): string {
  const x = Math.round((v || 0) * 10) / 10;
  return `${x < 0 ? "-" : "+"}${Math.abs(x).toFixed(1)}%`;
}

// "$0.0123" (four decimals, as the agents' text report shows it).
export function usd(v: number | undefined): string {
  return `$${(v || 0).toFixed(4)}`;
}

// The report of one task and the CSV downloads of one task and of a project.
export function reportRoute(taskID: string): string {
  return `/api/agents/tasks/${encodeURIComponent(taskID)}/report`;
}
export const reportsRoute = "/api/agents/reports";
