// History: days, and beside the roots: overview. The project's day-by-day
// chart over a window of one to eight days: the open node's children as
// horizontal time lines (work, wait, idle, error stretches and marks; for
// tasks the plan against the real progress), crumbs to go back up, a click
// to open a child, the "now" totals and the tasks waiting on others. The
// overview page adds the view choice (member, manager, team) where the role
// allows it.
import { useRef, useState } from "preact/hooks";
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, PageHead, Section, useApi } from "../core/ui";
import { lastDay, markAt, spanOf, ticks } from "./overview/geometry";

interface Seg {
  from: string;
  to: string;
  state: string;
  steps?: number;
}
interface Mark {
  at: string;
  kind: string;
  text?: string;
}
interface Plan {
  from: string;
  to: string;
  pct: number;
}
interface Node {
  id: string;
  level: number;
  kind: string;
  title: string;
  sub?: string;
  from?: string;
  to?: string;
  state?: string;
  has_children: boolean;
  key?: string;
  m?: Plan;
  u?: Plan;
  expected?: number;
  done?: number;
  segs?: Seg[];
  marks?: Mark[];
  count?: { steps: number };
}
interface Crumb {
  id: string;
  kind: string;
  title: string;
}
interface Wait {
  task: string;
  on: string;
  state: string;
  pct: number;
}
interface View {
  team: boolean;
  from: string;
  to: string;
  view: string;
  role: string;
  res: string;
  node: Node;
  path: Crumb[];
  children: Node[];
  selected?: string;
  now?: { working: number; waiting: number; idle: number; errors: number; late: string[]; off_plan: number; expected: number; done: number; planned: number };
  waits?: Wait[];
}

const COLORS: Record<string, string> = { work: "#2e7d32", err: "#c62828", wait: "#f9a825", idle: "#9e9e9e", off: "#e0e0e0" };

function ymd(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function Bar({ n, v }: { n: Node; v: View }) {
  const whole = spanOf(n.from || "", n.to || "", v.from, v.to);
  const plan = n.u || n.m;
  const planSpan = plan ? spanOf(plan.from, plan.to, v.from, v.to) : null;
  return (
    <div class="zv-ov-bar" style="position:relative;height:18px;background:#f5f5f5;border-radius:3px">
      {planSpan ? <div data-field="plan" title={t("overview.plan")} style={`position:absolute;top:0;height:4px;left:${planSpan.left}%;width:${planSpan.width}%;background:#1565c0`} /> : null}
      {(n.segs || []).length > 0
        ? (n.segs || []).map((s, i) => {
            const sp = spanOf(s.from, s.to, v.from, v.to);
            return sp ? <div key={i} data-state={s.state} title={`${t("overview.state." + s.state)}${s.steps ? " · " + s.steps : ""}`} style={`position:absolute;top:5px;height:12px;left:${sp.left}%;width:${sp.width}%;background:${COLORS[s.state] || "#bdbdbd"}`} /> : null;
          })
        : whole
          ? <div data-state={n.state || ""} style={`position:absolute;top:5px;height:12px;left:${whole.left}%;width:${whole.width}%;background:${COLORS[n.state || ""] || "#90a4ae"};opacity:0.7`} />
          : null}
      {(n.marks || []).map((m, i) => {
        const at = markAt(m.at, v.from, v.to);
        return at === null ? null : <div key={"m" + i} data-mark={m.kind} title={m.text || m.kind} style={`position:absolute;top:0;height:18px;width:2px;left:${at}%;background:#000`} />;
      })}
    </div>
  );
}

function Progress({ n }: { n: Node }) {
  if (n.kind !== "task") return null;
  return (
    <div class="zv-ov-progress" data-field="progress" style="display:flex;flex-direction:column;gap:2px;min-width:80px">
      {n.expected !== undefined ? (
        <div title={t("overview.expected")} style="background:#e3f2fd;height:6px">
          <div style={`width:${n.expected}%;height:6px;background:#1565c0`} />
        </div>
      ) : null}
      {n.done !== undefined ? (
        <div title={t("overview.done")} style="background:#e8f5e9;height:6px">
          <div style={`width:${n.done}%;height:6px;background:#2e7d32`} />
        </div>
      ) : null}
      <span class="zv-muted">
        {n.done !== undefined ? `${n.done}%` : ""}
        {n.expected !== undefined ? ` / ${n.expected}%` : ""}
      </span>
    </div>
  );
}

// The chart's scale: the window, or the open session's, stretch's or
// request's own span, so that a short stretch fills the row.
function scaleOf(v: View): View {
  const n = v.node;
  if (!["session", "tratto", "request"].includes(n.kind) || !n.from || !n.to) return v;
  const a = Date.parse(n.from);
  const b = Date.parse(n.to);
  if (!(b > a)) return v;
  const pad = Math.max((b - a) * 0.02, 1000);
  return { ...v, from: new Date(a - pad).toISOString(), to: new Date(b + pad).toISOString() };
}

function Chart({ v: whole, open }: { v: View; open: (id: string) => void }) {
  const v = scaleOf(whole);
  return (
    <div class="zv-ov-chart" data-section="chart" style="display:flex;flex-direction:column;gap:6px">
      <div style="position:relative;height:14px;margin-left:30%">
        {ticks(v.from, v.to).map((k, i) => (
          <span key={i} class="zv-muted" style={`position:absolute;left:${k.left}%;font-size:10px;white-space:nowrap`}>
            {k.label}
          </span>
        ))}
      </div>
      {v.children.map((n) => (
        <div key={n.id} class="zv-ov-row" data-node={n.id} data-kind={n.kind} data-state={n.state || ""} data-selected={v.selected === n.id ? "true" : "false"} style={`display:flex;align-items:center;gap:6px${v.selected === n.id ? ";background:#fff8e1" : ""}`}>
          <div style="width:30%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap">
            {n.has_children || n.kind === "step" ? (
              <button type="button" class="zv-link" data-action="open" onClick={() => open(n.id)}>
                {n.key ? `${n.key} ` : ""}
                {n.title}
              </button>
            ) : (
              <span>{n.title}</span>
            )}
            {n.sub ? <div class="zv-muted" style="font-size:11px">{n.sub}</div> : null}
          </div>
          <div style="flex:1">
            <Bar n={n} v={v} />
          </div>
          <Progress n={n} />
        </div>
      ))}
      {v.children.length === 0 ? (
        <p class="zv-muted" data-field="none">
          {t("overview.none")}
        </p>
      ) : null}
    </div>
  );
}

function OverviewPage({ project, row }: PageProps) {
  const [day, setDay] = useState(ymd(new Date()));
  const [days, setDays] = useState(1);
  const [res, setRes] = useState("");
  const [node, setNode] = useState("");
  const [view, setView] = useState("");
  const query: Record<string, string> = { day, to: lastDay(day, days), node };
  if (res) query.res = res;
  if (view) query.view = view;
  const loaded = useApi<View>(projectPath(project, "overview"), { query }, [project, day, days, res, node, view], 30000);
  // The role of the last answer decides the view choice (kept while a
  // refused node shows its error).
  const last = useRef<{ team: boolean; role: string } | null>(null);
  if (loaded.result && loaded.result.kind === "ok") last.current = { team: loaded.result.data.team, role: loaded.result.data.role };
  const withViews = row.id === "overview" && !!last.current && last.current.team;
  const manager = !!last.current && last.current.role === "manager";
  return (
    <div class="zv-overview">
      <PageHead title={t(row.id === "overview" ? "overview.title" : "days.title")}>
        <label>
          {t("overview.day")} <input id="zv-ov-day" type="date" value={day} onChange={(e) => setDay((e.target as HTMLInputElement).value || ymd(new Date()))} />
        </label>{" "}
        <label>
          {t("overview.days")}{" "}
          <select id="zv-ov-days" value={String(days)} onChange={(e) => setDays(Number((e.target as HTMLSelectElement).value))}>
            {[1, 2, 3, 4, 5, 6, 7, 8].map((n) => (
              <option key={n} value={String(n)}>
                {n}
              </option>
            ))}
          </select>
        </label>{" "}
        <label>
          {t("overview.res")}{" "}
          <select id="zv-ov-res" value={res} onChange={(e) => setRes((e.target as HTMLSelectElement).value)}>
            <option value="">{t("overview.res_auto")}</option>
            <option value="min">{t("overview.res_min")}</option>
            <option value="hour">{t("overview.res_hour")}</option>
          </select>
        </label>
        {withViews ? (
          <>
            {" "}
            <label>
              {t("overview.view")}{" "}
              <select id="zv-ov-view" value={view} onChange={(e) => { setView((e.target as HTMLSelectElement).value); setNode(""); }}>
                <option value="">{t("overview.view_default")}</option>
                <option value="member">{t("overview.view_member")}</option>
                {manager ? <option value="manager">{t("overview.view_manager")}</option> : null}
                <option value="team">{t("overview.view_team")}</option>
              </select>
            </label>
          </>
        ) : null}
        {node ? (
          <>
            {" "}
            <button type="button" data-action="day" onClick={() => setNode("")}>
              {t("overview.back")}
            </button>
          </>
        ) : null}
      </PageHead>
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            <nav class="zv-ov-path" data-section="path">
              {v.path.map((c, i) => (
                <span key={c.id}>
                  {i > 0 ? " › " : ""}
                  <button type="button" class="zv-link" data-crumb={c.kind} onClick={() => setNode(i === 0 ? "" : c.id)}>
                    {c.title}
                  </button>
                </span>
              ))}
            </nav>
            {v.now ? (
              <p class="zv-muted" data-section="now">
                {t("overview.now", { working: String(v.now.working), waiting: String(v.now.waiting), idle: String(v.now.idle), errors: String(v.now.errors), off: String(v.now.off_plan) })}
                {v.now.planned > 0 ? ` · ${t("overview.progress", { expected: String(v.now.expected), done: String(v.now.done) })}` : ""}
                {v.now.late.length > 0 ? ` · ${t("overview.late", { keys: v.now.late.join(", ") })}` : ""}
              </p>
            ) : null}
            <Section title={v.node.title}>
              <Chart v={v} open={setNode} />
            </Section>
            {(v.waits || []).length > 0 ? (
              <Section title={t("overview.waits")}>
                <ul data-section="waits">
                  {(v.waits || []).map((w, i) => (
                    <li key={i} data-state={w.state}>
                      {t("overview.wait_row", { task: w.task, on: w.on, pct: String(w.pct), state: w.state })}
                    </li>
                  ))}
                </ul>
              </Section>
            ) : null}
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("days", OverviewPage);
registerPage("overview", OverviewPage);
