// The Files page's tree as data: the flat rows of the filetree answer (paths
// with "/" separators, a folder row only for a folder that was not entered)
// become nested folders once per answer, and the open folders and the filter
// become the list of rows that is drawn, so that a tree of 12,000 rows is one
// array the windowed list slices.

export interface TreeEntry {
  path: string;
  dir?: boolean; // a folder that was listed whole (excluded or ignored)
  ex?: boolean; // matches the project's exclude patterns
  ig?: boolean; // ignored by git
}

export interface TreeAnswer {
  count: number;
  files: TreeEntry[] | null;
  capped: boolean;
  scope?: string;
  git?: boolean;
}

export interface IndexedFile {
  path: string;
  language: string;
  symbols: number;
}

export interface Folder {
  name: string;
  path: string; // "" for the project root
  folders: Folder[];
  entries: TreeEntry[]; // files and folders listed whole, in name order
  total: number; // entries below, at any depth
}

export type Shown =
  | { kind: "folder"; depth: number; path: string; name: string; open: boolean; total: number }
  | { kind: "entry"; depth: number; path: string; name: string; entry: TreeEntry };

export const kScopes = ["", "all", "ignored", "excluded"] as const;
export type Scope = (typeof kScopes)[number];

export function scopeOf(v: string): Scope {
  return (kScopes as readonly string[]).includes(v) ? (v as Scope) : "";
}

function baseName(p: string): string {
  const i = p.lastIndexOf("/");
  return i < 0 ? p : p.slice(i + 1);
}

const byName = (a: { name: string }, b: { name: string }) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
const entryName = (a: TreeEntry, b: TreeEntry) => byName({ name: baseName(a.path) }, { name: baseName(b.path) });

// Nests the rows of an answer under their folders. Folders with rows below
// them come first, then the rows of the folder itself, each by name.
export function buildTree(rows: readonly TreeEntry[]): Folder {
  const root: Folder = { name: "", path: "", folders: [], entries: [], total: 0 };
  const folders = new Map<string, Folder>([["", root]]);
  const folderOf = (path: string): Folder => {
    const have = folders.get(path);
    if (have) return have;
    const cut = path.lastIndexOf("/");
    const parent = folderOf(cut < 0 ? "" : path.slice(0, cut));
    const f: Folder = { name: cut < 0 ? path : path.slice(cut + 1), path, folders: [], entries: [], total: 0 };
    parent.folders.push(f);
    folders.set(path, f);
    return f;
  };
  for (const r of rows) {
    if (!r || typeof r.path !== "string" || r.path === "") continue;
    const cut = r.path.lastIndexOf("/");
    folderOf(cut < 0 ? "" : r.path.slice(0, cut)).entries.push(r);
  }
  const finish = (f: Folder): number => {
    f.folders.sort(byName);
    f.entries.sort(entryName);
    f.total = f.entries.length;
    for (const c of f.folders) f.total += finish(c);
    return f.total;
  };
  finish(root);
  return root;
}

// The rows drawn for the tree with the given folders open. With a filter,
// every entry whose path holds it (case-folded) is a row of its own, with its
// whole path, in tree order.
export function shownRows(root: Folder, open: ReadonlySet<string>, filter = ""): Shown[] {
  const out: Shown[] = [];
  const needle = filter.trim().toLowerCase();
  const walk = (f: Folder, depth: number) => {
    for (const c of f.folders) {
      if (needle) {
        walk(c, depth);
        continue;
      }
      const isOpen = open.has(c.path);
      out.push({ kind: "folder", depth, path: c.path, name: c.name, open: isOpen, total: c.total });
      if (isOpen) walk(c, depth + 1);
    }
    for (const e of f.entries) {
      if (needle && !e.path.toLowerCase().includes(needle)) continue;
      out.push({ kind: "entry", depth: needle ? 0 : depth, path: e.path, name: needle ? e.path : baseName(e.path), entry: e });
    }
  };
  walk(root, 0);
  return out;
}

// Every folder on the way to a path ("a", "a/b" for "a/b/c.go"), so that an
// opened file shows in the tree.
export function foldersOf(path: string): string[] {
  const parts = path.split("/");
  const out: string[] = [];
  for (let i = 1; i < parts.length; i++) out.push(parts.slice(0, i).join("/"));
  return out;
}

// Every folder of the tree, for "open all".
export function allFolders(root: Folder): string[] {
  const out: string[] = [];
  const walk = (f: Folder) => {
    for (const c of f.folders) {
      out.push(c.path);
      walk(c);
    }
  };
  walk(root);
  return out;
}

// The file of the page's address ("#/p/<id>/files/<file>", the file escaped
// as one part) and back.
export function fileFromRest(rest: string): string {
  if (!rest) return "";
  try {
    return decodeURIComponent(rest);
  } catch {
    return "";
  }
}

export function restOfFile(file: string): string {
  return encodeURIComponent(file);
}

// The history entries that touched a file, newest first as the route gives
// them.
export interface HistoryDiff {
  file: string;
  added_syms?: string[];
  removed_syms?: string[];
  patch?: string;
  lines_added?: number;
  lines_removed?: number;
}
export interface HistoryEntry {
  id: string;
  ts: string;
  files: string[] | null;
  diffs: HistoryDiff[] | null;
  ai_note?: string;
  author?: string;
  agent?: string;
  source?: string;
}

export function historyOf(entries: readonly HistoryEntry[] | null, file: string): { entry: HistoryEntry; diff: HistoryDiff }[] {
  const out: { entry: HistoryEntry; diff: HistoryDiff }[] = [];
  for (const e of entries || []) {
    const d = (e.diffs || []).find((x) => x && x.file === file);
    if (d) out.push({ entry: e, diff: d });
    else if ((e.files || []).includes(file)) out.push({ entry: e, diff: { file } });
  }
  return out;
}
