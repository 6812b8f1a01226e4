// agents.js: the Agents page, sessions half — the agent sessions the hooks
// recorded, as bars from first to last seen on one time axis (active, idle,
// ended; the host type by colour; sub-agents under their parent). The page
// row waits in the page table until the sessions route lands; the
// conversations with the agent programs the daemon runs join this script
// later.
import { t } from "./core/lang";
import { toDate } from "./core/format";
import { registerPage, type PageProps } from "./core/registry";
import { ApiView, PageHead, Time, useApi } from "./core/ui";

export interface SessionRow {
  code: string;
  name?: string;
  host?: string;
  state?: string; // "active" | "idle" | "ended"
  parent?: string;
  first_seen?: string;
  last_seen?: string;
}

const hostColours = ["#5b93f5", "#45c07a", "#e0a33a", "#c678dd", "#ef6b6b", "#56b6c2", "#d19a66", "#98c379"];

function colourOf(host: string): string {
  let h = 0;
  for (const c of host) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return hostColours[h % hostColours.length];
}

// Parents first, each followed by its sub-agents.
export function orderSessions(rows: SessionRow[]): { row: SessionRow; depth: number }[] {
  const byParent = new Map<string, SessionRow[]>();
  const codes = new Set(rows.map((r) => r.code));
  for (const r of rows) {
    const p = r.parent && codes.has(r.parent) ? r.parent : "";
    if (!byParent.has(p)) byParent.set(p, []);
    byParent.get(p)!.push(r);
  }
  const out: { row: SessionRow; depth: number }[] = [];
  const walk = (p: string, depth: number) => {
    for (const r of byParent.get(p) || []) {
      out.push({ row: r, depth });
      if (depth < 8) walk(r.code, depth + 1);
    }
  };
  walk("", 0);
  return out;
}

function SessionBars({ rows }: { rows: SessionRow[] }) {
  const times = rows.flatMap((r) => [toDate(r.first_seen), toDate(r.last_seen)]).filter((d): d is Date => !!d);
  if (rows.length === 0) return <p class="zv-muted">{t("agents.none")}</p>;
  const from = Math.min(...times.map((d) => d.getTime()));
  const to = Math.max(...times.map((d) => d.getTime()), from + 1);
  return (
    <div class="zv-sessions">
      {orderSessions(rows).map(({ row, depth }) => {
        const a = toDate(row.first_seen)?.getTime() ?? from;
        const b = toDate(row.last_seen)?.getTime() ?? a;
        const left = ((a - from) / (to - from)) * 100;
        const width = Math.max(0.5, ((b - a) / (to - from)) * 100);
        return (
          <div class="zv-session-row" key={row.code} data-state={row.state || ""} style={{ paddingLeft: `${depth * 1.2}rem` }}>
            <span class="zv-session-name">{row.name || row.code}</span>
            <span class="zv-session-track">
              <span
                class="zv-session-bar"
                style={{ left: `${left}%`, width: `${width}%`, background: colourOf(row.host || "") }}
                title={`${row.host || ""} ${row.state || ""}`}
              />
            </span>
            <Time value={row.last_seen} />
          </div>
        );
      })}
    </div>
  );
}

function AgentsPage({ project }: PageProps) {
  const sessions = useApi<{ sessions?: SessionRow[] }>("/api/agents/sessions", { query: { project } }, [], 10000);
  return (
    <div>
      <PageHead title={t("agents.title")} />
      <ApiView loaded={sessions}>{(d) => <SessionBars rows={(d && d.sessions) || []} />}</ApiView>
    </div>
  );
}

registerPage("agents", AgentsPage);
