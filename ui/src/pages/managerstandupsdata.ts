// The pure parts of the Manager page's standups: the answers of the report
// routes, the list grouped by day, and the figures shown for a task line and
// a generation.

export interface StandupTask {
  task_id: string;
  key: string;
  title: string;
  status: string;
  planned_pct: number;
  proposed_pct: number;
  basis: string;
  confirmed: boolean;
  actual_pct?: number;
  confirmed_at: string;
  confirmed_by?: string;
}

export interface Standup {
  id: string;
  project_id: string;
  member_email: string;
  member_name?: string;
  day: string;
  agents: string[];
  done: string[];
  next: string[];
  blockers: string[];
  tasks: StandupTask[];
  files?: string[];
  counts: Record<string, number>;
  generated_at: string;
  generated_by: string;
  updated_at: string;
  kind?: string;
}

export interface StandupList {
  ok: boolean;
  reports: Standup[] | null;
  count: number;
  days: string[] | null;
  admin: boolean;
  last_generated?: string;
  next_from?: string;
}

export interface Generated {
  ok: boolean;
  from: string;
  to: string;
  reports: Standup[] | null;
  count: number;
  last_generated: string;
  not_shared?: string[];
}

export interface Reshared {
  ok: boolean;
  shared: number;
  failed: string[] | null;
}

// The reports by day, newest day first, each day's members in order.
export function standupsByDay(reports: Standup[] | null): { day: string; reports: Standup[] }[] {
  const out: { day: string; reports: Standup[] }[] = [];
  const byDay = new Map<string, Standup[]>();
  for (const r of reports || []) {
    let list = byDay.get(r.day);
    if (!list) {
      list = [];
      byDay.set(r.day, list);
      out.push({ day: r.day, reports: list });
    }
    list.push(r);
  }
  out.sort((a, b) => (a.day < b.day ? 1 : a.day > b.day ? -1 : 0));
  for (const d of out) d.reports.sort((a, b) => (a.member_email < b.member_email ? -1 : a.member_email > b.member_email ? 1 : 0));
  return out;
}

// "Ann <ann@x.io>", or the address alone.
export function memberLabel(r: Standup): string {
  return r.member_name ? `${r.member_name} <${r.member_email}>` : r.member_email;
}

// The percentage a task line shows: the confirmed one, else the proposal.
export function linePct(t: StandupTask): number {
  return t.confirmed ? t.actual_pct || 0 : t.proposed_pct;
}

// The members a generation covered.
export function generatedMembers(g: Generated): number {
  return new Set((g.reports || []).map((r) => r.member_email)).size;
}

// Today as YYYY-MM-DD in local time.
export function localDay(d: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
