// The pure parts of the Agents page's conversations: the records of
// /api/project/{id}/orch/… as the page reads them, the windows it asks for,
// where a moment falls on a tab's time axis, how a stream's new events join
// those already shown, and what the send box allows.

export interface AVPoint {
  id: string;
  ts: string;
  kind: string;
  action?: string;
  summary: string;
  object?: string;
}

export interface CheckItem {
  text: string;
  done: boolean;
}

export interface AVTask {
  id: string;
  key: string;
  title: string;
  pct: number;
  status: string;
  checklist: CheckItem[];
  files?: string[];
  note?: string;
}

export interface AVAgent {
  id: string;
  branch?: string;
  parent?: string;
  session?: string;
  name: string;
  type?: string;
  model?: string;
  at: string;
  ended?: string;
  status: string;
  lane: number;
  result?: string;
  task?: AVTask;
  points: AVPoint[];
  files?: string[];
}

export interface AVTurn {
  n: number;
  at: string;
  ended?: string;
  status: string;
  text: string;
  result?: string;
}

export interface AVTab {
  id: string;
  kind: "page" | "hook";
  name: string;
  title?: string;
  provider: string;
  model?: string;
  effort?: string;
  perm?: string;
  session?: string;
  status: string;
  err?: string;
  started: string;
  ended?: string;
  last_at: string;
  cost_usd?: number;
  seq?: number;
  pending?: number;
  turns: AVTurn[];
  agents: AVAgent[];
  points: AVPoint[];
  files?: string[];
  task?: AVTask;
}

export interface OrchView {
  from: string;
  to: string;
  now: string;
  providers: { id: string; label: string; asks: boolean }[];
  tabs: AVTab[];
  shared: { path: string; who: string[] }[];
  overlaps: string[];
  summary: { sessions: number; agents: number; tasks_closed: number; memory: Record<string, number>; minutes: number };
}

export interface OrchEvent {
  seq: number;
  ts: string;
  k: string;
  text?: string;
  name?: string;
  id?: string;
  parent?: string;
  input?: string;
  req?: string;
  ok?: boolean;
  cost?: number;
  turn?: number;
}

export interface PermReq {
  req: string;
  tool?: string;
  input?: string;
  desc?: string;
}

export interface EventsPage {
  ok: boolean;
  events: OrchEvent[];
  last: number;
  status: string;
  pending: PermReq[];
}

export interface AgentDetail {
  ok: boolean;
  error?: string;
  session?: { id: string; name?: string; declared?: string; agent_type?: string; model?: string };
  steps?: { ts: string; tool: string; kind: string; what: string; outcome: string }[];
  files?: string[] | null;
  docs?: AVPoint[];
  task?: AVTask | null;
  report?: { notes?: string; topic?: string } | null;
}

export type WindowName = "today" | "day" | "week";

// The window of a choice, in Unix milliseconds: today (the daemon's own
// local day, asked without bounds), the last 24 hours or the last 7 days.
export function windowQuery(w: WindowName, nowMs: number): Record<string, number> {
  if (w === "today") return {};
  const span = w === "day" ? 24 * 3600_000 : 7 * 24 * 3600_000;
  const to = Math.ceil(nowMs / 60_000) * 60_000;
  return { from: to - span, to };
}

// A moment as a share of the window, kept inside 0..1.
export function axisAt(from: string, to: string, at: string | undefined): number {
  const a = Date.parse(from);
  const b = Date.parse(to);
  const t = at ? Date.parse(at) : NaN;
  if (!(b > a) || Number.isNaN(t)) return 0;
  return Math.max(0, Math.min(1, (t - a) / (b - a)));
}

// The stored form writes an unset time as the zero time.
export function setTime(s: string | undefined): string | undefined {
  return s && !s.startsWith("0001-01-01") ? s : undefined;
}

// The stretch of time a tab's graph shows: from the tab's start (or the
// window's, when earlier) to the last end of the tab and its agents (now
// while one runs), at least a minute, with a little room after it.
export function tabAxis(v: OrchView, tab: AVTab): { from: string; to: string; now: string } {
  const ms = (s: string | undefined) => (s && setTime(s) ? Date.parse(s) : NaN);
  const w0 = Date.parse(v.from);
  const w1 = Date.parse(v.to);
  const now = Date.parse(v.now);
  let a = Math.max(w0, ms(tab.started) || w0);
  let b = a;
  const reach = (at: string, ended: string | undefined, running: boolean) => {
    const end = running ? now : ms(ended) || ms(at);
    if (!Number.isNaN(end)) b = Math.max(b, end);
  };
  reach(tab.started, tab.ended || tab.last_at, !setTime(tab.ended) && answering(tab.status));
  for (const x of tab.agents) {
    reach(x.at, x.ended, x.status === "running");
    const at = ms(x.at);
    if (!Number.isNaN(at)) a = Math.min(a, Math.max(w0, at));
  }
  for (const p of tab.points) reach(p.ts, p.ts, false);
  b = Math.min(Math.max(b, a + 60_000), w1);
  const pad = (b - a) * 0.04;
  return { from: new Date(a).toISOString(), to: new Date(Math.min(b + pad, w1)).toISOString(), now: v.now };
}

// A bar from its start to its end, or to now while it runs.
export function barSpan(v: { from: string; to: string; now: string }, at: string, ended: string | undefined, running: boolean): { left: number; width: number } {
  const left = axisAt(v.from, v.to, at);
  const end = running || !setTime(ended) ? v.now : ended;
  const right = axisAt(v.from, v.to, end);
  return { left, width: Math.max(right - left, 0.004) };
}

// The lanes a tab's graph needs: lane 0 is the tab's own line.
export function laneCount(tab: AVTab): number {
  return tab.agents.reduce((n, a) => Math.max(n, a.lane), 0) + 1;
}

// New events join the shown ones in sequence order, each number once; the
// list keeps at most `keep` of the newest.
export function mergeEvents(shown: OrchEvent[], fresh: OrchEvent[], keep = 3000): OrchEvent[] {
  if (fresh.length === 0) return shown;
  const seen = new Set(shown.map((e) => e.seq));
  const out = shown.concat(fresh.filter((e) => !seen.has(e.seq)));
  out.sort((a, b) => a.seq - b.seq);
  return out.length > keep ? out.slice(out.length - keep) : out;
}

// A turn is under way: the send box waits for its end.
export function answering(status: string): boolean {
  return status === "running" || status === "waiting";
}
