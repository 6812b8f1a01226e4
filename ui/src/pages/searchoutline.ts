// The outline of one file as rows that are drawn: each top-level symbol, and
// below a class-like one (a symbol whose "methods" the answer carries) its
// members once it is unfolded, so that a folded class is one row and a
// window over thousands of rows is a slice of an array.

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export interface OutlineRow {
  key: string; // "3" for the fourth symbol, "3.1" for its second member
  depth: 0 | 1;
  name: string;
  kind: string;
  line: number;
  endLine: number;
  members: number; // of a top-level row: how many it holds (0: not foldable)
  open: boolean; // of a foldable row: unfolded
}

// The rows of the outline answer's "symbols" (each {"line", "end_line"?,
// "kind", "name", "methods"?: [{"line", "end_line"?, "kind", "name"}]}),
// with the members of the rows whose keys `unfolded` holds.
export function outlineRows(symbols: unknown, unfolded: ReadonlySet<string>): OutlineRow[] {
  const out: OutlineRow[] = [];
  const list = Array.isArray(symbols) ? symbols.filter(isObj) : [];
  list.forEach((s, i) => {
    const key = String(i);
    const members = Array.isArray(s.methods) ? s.methods.filter(isObj) : [];
    const open = members.length > 0 && unfolded.has(key);
    out.push({ key, depth: 0, name: str(s.name), kind: str(s.kind), line: num(s.line), endLine: num(s.end_line), members: members.length, open });
    if (!open) return;
    members.forEach((m, j) => {
      out.push({ key: `${key}.${j}`, depth: 1, name: str(m.name), kind: str(m.kind), line: num(m.line), endLine: num(m.end_line), members: 0, open: false });
    });
  });
  return out;
}

// "12–40", or "12" for a row without a later end line.
export function lineRange(r: OutlineRow): string {
  return r.endLine > r.line ? `${r.line}–${r.endLine}` : String(r.line);
}
