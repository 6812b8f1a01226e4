// Pure parts of the Manager page's overview and governance sections: the
// tasks at risk grouped by member, a share as a bar's fraction, and the
// address a hub-reported link may open.

export interface RiskTask {
  key: string;
  title: string;
  assignee?: string;
  reason: "overdue" | "behind";
  planned_pct: number;
  real_pct: number;
}

// The at-risk tasks by member in first-seen order, their order kept; the
// tasks of nobody last.
export function risksByMember(tasks: RiskTask[]): [string, RiskTask[]][] {
  const groups = new Map<string, RiskTask[]>();
  for (const task of tasks) {
    const who = task.assignee ?? "";
    const list = groups.get(who) ?? [];
    list.push(task);
    groups.set(who, list);
  }
  const out = [...groups.entries()].filter(([who]) => who !== "");
  const nobody = groups.get("");
  if (nobody) out.push(["", nobody]);
  return out;
}

// A percentage as a fraction from 0 to 1.
export function pctFraction(pct: number): number {
  return Number.isFinite(pct) ? Math.max(0, Math.min(100, pct)) / 100 : 0;
}

// The hub's value as a link target: only an http or https address, else "".
export function webLink(url: unknown): string {
  if (typeof url !== "string") return "";
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:" ? u.href : "";
  } catch {
    return "";
  }
}
