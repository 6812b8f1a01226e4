// Call trees of the code pages as data: the flow below a symbol and the
// callers/callees tree of a symbol become one node shape, and a tree becomes
// the rows that are drawn (depth, connector guides, open or closed), so that
// a collapsed branch or a window over 2,000 rows is a slice of an array.

export type TreeMark = "" | "cycle" | "extern";

export interface CallNode {
  name: string;
  kind: string;
  file: string;
  line: number;
  domain: string;
  mark: TreeMark;
  children: CallNode[];
}

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// One node of the flow answer ({"Symbol", "Kind", "File", "Line", "Extern",
// "Cycle", "Children"}).
export function flowNode(v: unknown): CallNode {
  const o = isObj(v) ? v : {};
  const kids = Array.isArray(o.Children) ? o.Children : [];
  return {
    name: str(o.Symbol),
    kind: str(o.Kind),
    file: str(o.File),
    line: num(o.Line),
    domain: str(o.Domain),
    mark: o.Cycle === true ? "cycle" : o.Extern === true ? "extern" : "",
    children: kids.map(flowNode),
  };
}

// One side of the tree answer ("callers" or "callees": null or a list of
// {"name", "file", "line", "kind", "children"?}). A name that repeats one on
// its path from the root is a cycle and is not followed; a node without a
// file names no indexed symbol.
export function treeSide(v: unknown, rootName: string): CallNode[] {
  const walk = (items: unknown, path: string[]): CallNode[] => {
    if (!Array.isArray(items)) return [];
    return items.map((it) => {
      const o = isObj(it) ? it : {};
      const name = str(o.name);
      const cycle = path.includes(name);
      return {
        name,
        kind: str(o.kind),
        file: str(o.file),
        line: num(o.line),
        domain: "",
        mark: cycle ? "cycle" : str(o.file) === "" ? "extern" : "",
        children: cycle ? [] : walk(o.children, [...path, name]),
      };
    });
  };
  return walk(v, [rootName]);
}

export function countNodes(n: CallNode | CallNode[]): number {
  if (Array.isArray(n)) return n.reduce((s, c) => s + countNodes(c), 0);
  return 1 + countNodes(n.children);
}

// One drawn row. `key` names the node by its place ("0", "0.2", "0.2.1"),
// `guides` holds, for every ancestor level, whether a vertical line passes
// (that ancestor has siblings below it), and `last` whether the node is the
// last of its siblings (└ rather than ├). Top-level rows have no connector.
export interface TreeRow {
  key: string;
  node: CallNode;
  depth: number;
  guides: boolean[];
  last: boolean;
  hasKids: boolean;
  open: boolean;
}

// The visible rows of a forest, depth first; the children of a key in
// `closed` are left out.
export function treeRows(roots: CallNode[], closed: ReadonlySet<string>): TreeRow[] {
  const out: TreeRow[] = [];
  const visit = (n: CallNode, key: string, depth: number, guides: boolean[], last: boolean) => {
    const hasKids = n.children.length > 0;
    const open = hasKids && !closed.has(key);
    out.push({ key, node: n, depth, guides, last, hasKids, open });
    if (!open) return;
    const below = depth === 0 ? [] : [...guides, !last];
    n.children.forEach((c, i) => visit(c, `${key}.${i}`, depth + 1, below, i === n.children.length - 1));
  };
  roots.forEach((r, i) => visit(r, String(i), 0, [], i === roots.length - 1));
  return out;
}

// The connector text in front of a row: "│  " or "   " per ancestor level,
// then "├─ " or "└─ " (nothing for a top-level row).
export function connector(row: TreeRow): string {
  if (row.depth === 0) return "";
  return row.guides.map((g) => (g ? "│  " : "   ")).join("") + (row.last ? "└─ " : "├─ ");
}

// Every key with children: closing all of them leaves the top rows only.
export function branchKeys(roots: CallNode[]): string[] {
  const out: string[] = [];
  const visit = (n: CallNode, key: string) => {
    if (n.children.length === 0) return;
    out.push(key);
    n.children.forEach((c, i) => visit(c, `${key}.${i}`));
  };
  roots.forEach((r, i) => visit(r, String(i)));
  return out;
}

// The rows of a long list that a scroll window of `viewport` pixels at
// `scrollTop` shows, with `overscan` rows on each side; rows are `rowH` high.
export function windowSlice(
  scrollTop: number,
  viewport: number,
  rowH: number,
  count: number,
  overscan = 8,
): { start: number; end: number } {
  if (count <= 0 || rowH <= 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, scrollTop) / rowH);
  const start = Math.max(0, Math.min(count - 1, first) - overscan);
  const end = Math.min(count, first + Math.ceil(Math.max(0, viewport) / rowH) + overscan + 1);
  return { start, end: Math.max(start, end) };
}
