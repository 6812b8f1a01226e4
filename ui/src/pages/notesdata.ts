// The pure parts of the Notes, Decisions, Traps and Activity pages: the note
// list's query, the saved answers of a form note, the trap marks' order and
// the activity page's paging.

export interface ChecklistItem {
  text: string;
  done: boolean;
}

export interface Note {
  id: string;
  title: string;
  desc?: string;
  content?: string;
  format?: string;
  kind?: string;
  src?: string;
  checklist?: ChecklistItem[];
  done?: boolean;
  submitted?: boolean;
  created_at?: string;
  updated_at?: string;
  edit_count?: number;
  last_editor?: string;
}

export interface NoteDay {
  day: string;
  label: string;
  notes: Note[];
}

// The kinds the filter offers ("all" first).
export const noteKinds = ["all", "intent", "summary", "decision", "todo", "schema", "html", "form", "chat", "research", "snippet", "fact", "note"];

// The list's query: "all" and blanks are left out.
export function noteListQuery(kind: string, query: string, byDay: boolean): Record<string, string | undefined> {
  return {
    kind: kind && kind !== "all" ? kind : undefined,
    query: query.trim() || undefined,
    group_by: byDay ? "day" : undefined,
  };
}

// The saved answers of an htmlform note ({"html", "answers"}), or {}.
export function savedAnswers(n: Pick<Note, "content" | "format">): Record<string, unknown> {
  if ((n.format || "").trim().toLowerCase() !== "htmlform" || !n.content) return {};
  try {
    const c = JSON.parse(n.content);
    return c && typeof c === "object" && c.answers && typeof c.answers === "object" ? c.answers : {};
  } catch {
    return {};
  }
}

// An answer as one line of text.
export function answerText(v: unknown): string {
  if (Array.isArray(v)) return v.map(answerText).join(", ");
  if (typeof v === "boolean") return v ? "✓" : "✗";
  return v === null || v === undefined ? "" : String(v);
}

// The anchor states of a trap, worst first.
export const trapMarks = ["missing", "approx", "text", "ok"] as const;
export type TrapMark = (typeof trapMarks)[number];

// The counts of the marks over the traps, in trapMarks order.
export function markCounts(traps: { mark: string }[]): [string, number][] {
  return trapMarks.map((m) => [m, traps.filter((t) => t.mark === m).length]);
}

// The activity page's windows (the values the memory route reads).
export const activityWindows = ["1h", "2h", "today", "24h", "72h", "168h"];

// The offset of the page next to this one: older pages have greater offsets.
export function olderOffset(next: number | undefined): number | undefined {
  return next && next > 0 ? next : undefined;
}
export function newerOffset(offset: number, limit: number): number | undefined {
  return offset > 0 ? Math.max(0, offset - limit) : undefined;
}
