// The lane graph of the Git page: the history answer (newest first, each
// commit with its lane, colour and the colours of every column after it)
// becomes one drawing per row: the node, the lines that enter the row from
// above (straight down, or bending into the node when that column expected
// this commit) and the lines that leave it below (the node's first parent
// straight down, each further parent bending out into its own column, every
// other column passing through). Rows meet at their edges, so a list of rows
// drawn one under another is the whole graph.

export interface GitCommit {
  hash: string;
  short: string;
  parents: string[] | null;
  refs: string;
  subject: string;
  author: string;
  date: string;
  ts: number;
  lane: number;
  color: number;
  slots: number[] | null;
}

// A line of one row: from column `from` at the top (or the middle) to column
// `to` at the middle (or the bottom).
export interface Seg {
  from: number;
  to: number;
  color: number;
  half: "top" | "bottom";
}

export interface GraphRow {
  lane: number;
  color: number;
  segs: Seg[];
  width: number; // columns used by the row
  merge: boolean;
}

export function graphRows(commits: readonly GitCommit[]): GraphRow[] {
  let expect: (string | null)[] = [];
  let colors: number[] = [];
  const rows: GraphRow[] = [];
  for (const c of commits) {
    const slots = c.slots || [];
    const parents = c.parents || [];
    const segs: Seg[] = [];
    const L = c.lane;
    for (let k = 0; k < expect.length; k++) {
      const h = expect[k];
      if (h === null) continue;
      segs.push({ from: k, to: h === c.hash ? L : k, color: colors[k], half: "top" });
    }
    const before = expect;
    const next: (string | null)[] = slots.map((_, k) => (k < before.length ? before[k] : null));
    for (let k = 0; k < next.length; k++) if (k !== L && next[k] === c.hash) next[k] = null;
    next[L] = parents.length ? parents[0] : null;
    // Further parents went into the columns that were free before and hold a
    // colour now, lowest first.
    let p = 1;
    const out = new Set<number>();
    for (let k = 0; k < slots.length && p < parents.length; k++) {
      if (k === L || slots[k] < 0) continue;
      if (k < before.length && before[k] !== null) continue;
      next[k] = parents[p++];
      out.add(k);
    }
    for (let k = 0; k < next.length; k++) {
      if (next[k] === null || slots[k] < 0) continue;
      segs.push({ from: k === L || out.has(k) ? L : k, to: k, color: slots[k], half: "bottom" });
    }
    rows.push({ lane: L, color: c.color, segs, width: Math.max(slots.length, before.length, L + 1), merge: parents.length > 1 });
    expect = next;
    colors = slots.slice();
  }
  return rows;
}

// The eight lane colours.
export const laneColors = ["#2f6fde", "#1f8a4c", "#c23b3b", "#b26a00", "#8a3fd1", "#0f8f9a", "#d1477f", "#6b7a1f"];

export function laneColor(i: number): string {
  return i >= 0 ? laneColors[i % laneColors.length] : "transparent";
}

// The kind of each line of a unified diff, for its colour.
export type PatchKind = "add" | "del" | "hunk" | "head" | "ctx";

export function patchLines(diff: string): { kind: PatchKind; text: string }[] {
  if (!diff) return [];
  const lines = diff.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  let inHunk = false;
  return lines.map((text) => {
    if (text.startsWith("diff --git ")) inHunk = false;
    if (text.startsWith("@@")) {
      inHunk = true;
      return { kind: "hunk" as PatchKind, text };
    }
    if (!inHunk) return { kind: "head" as PatchKind, text };
    if (text.startsWith("+")) return { kind: "add" as PatchKind, text };
    if (text.startsWith("-")) return { kind: "del" as PatchKind, text };
    return { kind: "ctx" as PatchKind, text };
  });
}

// The git words of the page's actions, sent to git-run.
export type GitAction = "init" | "stage" | "commit" | "remotes" | "pull" | "upstream";

export function actionArgs(action: GitAction, value = ""): string[] | null {
  switch (action) {
    case "init":
      return ["init"];
    case "stage":
      return ["add", "--", "."];
    case "commit":
      return value.trim() ? ["commit", "-m", value] : null;
    case "remotes":
      return ["remote", "-v"];
    case "pull":
      return ["pull"];
    case "upstream":
      return value.trim() ? ["branch", `--set-upstream-to=${value.trim()}`] : null;
  }
}
