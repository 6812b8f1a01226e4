// The pure parts of the Timeline page: the filters as the list route and the
// export route read them, and one event's line.

export interface TimelineFilters {
  kind: string; // comma list; "" = every kind
  author: string; // "" = everybody, "me", or a name
  query: string;
  since: string; // a date, a time, or an age ("2h", "today")
  until: string;
  object: string;
}

export const noFilters: TimelineFilters = { kind: "", author: "", query: "", since: "", until: "", object: "" };

export interface TimelineEvent {
  id: string;
  ts: string;
  author?: string;
  agent?: string;
  kind: string;
  action: string;
  object_id?: string;
  summary?: string;
  diff?: unknown;
  session?: string;
  parent?: string;
}

function trimmed(f: TimelineFilters): Record<string, string | undefined> {
  const out: Record<string, string | undefined> = {};
  for (const [k, v] of Object.entries(f)) out[k] = v.trim() === "" ? undefined : v.trim();
  return out;
}

// The query of GET events: its free text is "q".
export function listQuery(f: TimelineFilters, limit: number): Record<string, string | number | undefined> {
  const v = trimmed(f);
  return { kind: v.kind, author: v.author, q: v.query, since: v.since, until: v.until, object: v.object, limit };
}

// The query of GET events/export: the filters of the view, or everything.
export function exportQuery(f: TimelineFilters, format: "json" | "csv", scope: "view" | "all"): Record<string, string | undefined> {
  if (scope === "all") return { format, scope };
  const v = trimmed(f);
  return { format, scope, kind: v.kind, author: v.author, query: v.query, since: v.since, until: v.until, object: v.object };
}

// Who acted: the agent, else the author.
export function actorOf(e: TimelineEvent): string {
  return (e.agent || "").trim() || (e.author || "").trim();
}
