// The archive answers of a project (GET and POST /api/project/{id}/archive)
// as the page draws them: the dry run's tables as rows before the move, and
// the request body of a scope choice.

export interface ArchiveScope {
  history: boolean;
  work: boolean;
  usage: boolean;
}

export interface ArchiveRow {
  group: string;
  label: string;
  db: string;
  rows: number;
  bytes: number;
}

export interface ArchiveCounts {
  rows: ArchiveRow[];
  totalRows: number;
  totalBytes: number;
  steps: number;
  sessions: number;
  tasks: number;
  keptLive: number;
  from: string;
  to: string;
  notes: string[];
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function scopeChosen(s: ArchiveScope): boolean {
  return s.history || s.work || s.usage;
}

// The body of POST archive: the chosen scopes, and dry_run for the counts.
export function archiveBody(s: ArchiveScope, dryRun: boolean): string {
  const b: Record<string, boolean> = {};
  if (s.history) b.history = true;
  if (s.work) b.work = true;
  if (s.usage) b.usage = true;
  if (dryRun) b.dry_run = true;
  return JSON.stringify(b);
}

// The rows of a dry run (or of a finished run), in the order of the answer,
// grouped by their scope; totals over every row.
export function archiveCounts(answer: unknown): ArchiveCounts {
  const o = isObj(answer) ? answer : {};
  const buckets = Array.isArray(o.buckets) ? o.buckets : [];
  const rows: ArchiveRow[] = buckets.filter(isObj).map((b) => ({
    group: str(b.group),
    label: str(b.label),
    db: str(b.db),
    rows: num(b.rows),
    bytes: num(b.bytes),
  }));
  const order: string[] = [];
  for (const r of rows) if (!order.includes(r.group)) order.push(r.group);
  rows.sort((x, y) => order.indexOf(x.group) - order.indexOf(y.group));
  return {
    rows,
    totalRows: rows.reduce((s, r) => s + r.rows, 0),
    totalBytes: rows.reduce((s, r) => s + r.bytes, 0),
    steps: num(o.steps),
    sessions: num(o.sessions),
    tasks: num(o.tasks),
    keptLive: num(o.kept_live_sessions),
    from: str(o.from),
    to: str(o.to),
    notes: Array.isArray(o.notes) ? o.notes.filter((n): n is string => typeof n === "string") : [],
  };
}
