// The session tree page's pure parts: the answer's shapes, the dashboard
// address of a step's link, the step count of a session and its sub-agents,
// and the lines of a deletion's counts.
import { routeHref } from "../core/nav";

export interface STLink {
  tab: string;
  id?: string;
  file?: string;
  line?: number;
}

export interface STNode {
  at: string;
  kind: string;
  title: string;
  detail?: string;
  tokens?: number;
  dur_ms?: number;
  count?: number;
  outcome?: string;
  link?: STLink;
}

export interface STSession {
  id: string;
  agent: string;
  name?: string;
  sub?: boolean;
  sub_type?: string;
  agent_type?: string;
  model?: string;
  start: string;
  end: string;
  open?: boolean;
  tokens?: number;
  nodes_total: number;
  more?: boolean;
  nodes: STNode[] | null;
  children: STSession[] | null;
}

export interface STDay {
  date: string;
  sessions: STSession[] | null;
  system: STNode[] | null;
  system_total: number;
}

export interface STView {
  project: string;
  day: string;
  at: string;
  days: STDay[] | null;
  cached?: boolean;
}

export interface DeleteResult {
  ok: boolean;
  dry_run: boolean;
  session: string;
  sessions: string[];
  removed: Record<string, number>;
  total: number;
  skipped?: string[];
}

// The page and address a step's link opens, or undefined when its page is
// not known.
export function linkHref(project: string, l: STLink | undefined): string | undefined {
  if (!l || !l.tab || !/^[a-z][a-z0-9]{1,23}$/.test(l.tab)) return undefined;
  const rest = l.file ? encodeURIComponent(l.file) : l.id ? encodeURIComponent(l.id) : "";
  return routeHref({ project, page: l.tab, rest });
}

// The steps of a session with those of its sub-agents, all levels.
export function stepsOf(s: STSession): number {
  return (s.nodes_total || 0) + (s.children || []).reduce((n, c) => n + stepsOf(c), 0);
}

// The buckets with rows, in the answer's order, as [name, count].
export function removedRows(r: DeleteResult): [string, number][] {
  return Object.entries(r.removed || {}).filter(([, n]) => n > 0);
}

// The limit asked by the "… more" row: the next step up, at most 3000.
export function moreLimit(current: number): number {
  return Math.min(3000, Math.max(1000, current * 5));
}
