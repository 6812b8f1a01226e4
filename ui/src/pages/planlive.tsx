// Work: plan, the live tab. Which agents work on which task right now: per
// task its sessions, the minutes of work and pause and who is active,
// refreshed every 20 s while the page is visible; the tasks the live planner
// proposed by itself, with "Confirm" and "Merge into…" one of the person's
// open tasks; the dependency states of the tasks as badges; and the hours
// view drawn as lanes (one row per task, coloured work, stall, off and error
// buckets on local hour ticks), by the hour over days or by the minute over
// today, with the idle and working-hours overrides.
import { useState } from "preact/hooks";
import { api, projectPath } from "../core/api";
import { t } from "../core/lang";
import { CommitInput, ErrorBox, Loading, Section, Time, useApi } from "../core/ui";

interface LiveTask {
  segments: { from: string; to: string; kind: string; agents?: string[] }[];
  active: boolean;
  agent?: string;
  since?: string;
  work_min: number;
  idle_min: number;
  sessions: { id: string; name: string; how: string; at: string; active: boolean }[];
}

interface Dep {
  on: string;
  task_id?: string;
  state: string;
  pct: number;
}

interface Seg {
  from: string;
  to: string;
  state: string;
  steps?: number;
  errors?: number;
}

interface Lane {
  start: string;
  end: string;
  open: boolean;
  state?: string;
  agent?: string;
  segs: Seg[];
}

interface Stalled {
  task: string;
  key: string;
  agent?: string;
  since: string;
}

interface LiveAnswer {
  now: string;
  live: Record<string, LiveTask>;
  deps?: Record<string, Dep[]>;
  bucket_min?: number;
  from?: string;
  to?: string;
  idle_min?: number;
  work_hours?: number[];
  lanes?: Record<string, Lane>;
  now_state?: { working: string[]; stalled: Stalled[]; error: Stalled[] };
}

export interface LiveTaskRow {
  id: string;
  key: string;
  title: string;
  status: string;
  auto_created?: boolean;
}

// The badges of a task's dependencies: "waits for T-3", "ready", "late".
export function DepBadges({ deps }: { deps?: Dep[] }) {
  if (!deps || deps.length === 0) return null;
  return (
    <span data-field="deps">
      {deps
        .filter((d) => d.task_id)
        .map((d) => (
          <span key={d.on} class={`zv-tag zv-dep-${d.state}`} data-dep={d.on} data-state={d.state}>
            {d.state === "ready" ? t("plan.dep_ready", { key: d.on }) : d.state === "late" ? t("plan.dep_late", { key: d.on }) : t("plan.dep_wait", { key: d.on })}
          </span>
        ))}
    </span>
  );
}

const colours: Record<string, string> = {
  work: "#2e9d5b",
  stall: "#e0a526",
  off: "#9aa3ad",
  error: "#d3453d",
};

// The lanes as a picture: one row per task, the buckets as coloured bars on
// a time axis with local hour (or day) ticks.
function HoursPicture({ a, rows }: { a: LiveAnswer; rows: LiveTaskRow[] }) {
  const lanes = a.lanes ?? {};
  const ids = rows.map((r) => r.id).filter((id) => lanes[id]);
  const from = new Date(`${a.from}T00:00:00`).getTime();
  const end = Math.min(new Date(`${a.to}T00:00:00`).getTime() + 86400000, new Date(a.now).getTime());
  const span = Math.max(end - from, 60000);
  const labelW = 90;
  const width = 900;
  const rowH = 22;
  const plotW = width - labelW - 8;
  const height = 24 + Math.max(ids.length, 1) * rowH;
  const x = (ms: number) => labelW + ((ms - from) / span) * plotW;
  const ticks: { at: number; text: string }[] = [];
  const hours = span <= 2 * 86400000;
  const step = hours ? (span <= 6 * 3600000 ? 3600000 : 3 * 3600000) : 86400000 * Math.max(1, Math.ceil(span / 86400000 / 10));
  const first = new Date(from);
  for (let ms = first.getTime(); ms <= end; ms += step) {
    const d = new Date(ms);
    ticks.push({ at: ms, text: hours ? `${String(d.getHours()).padStart(2, "0")}:00` : `${d.getMonth() + 1}/${d.getDate()}` });
  }
  const key = new Map(rows.map((r) => [r.id, r.key]));
  return (
    // On a narrow screen the picture keeps a readable size and scrolls
    // sideways within its own box, not the page.
    <div class="zv-hours-box" style={{ overflowX: "auto" }}>
    <svg class="zv-hours" data-section="hours-picture" viewBox={`0 0 ${width} ${height}`} width="100%" style={{ minWidth: "640px" }} role="img" aria-label={t("plan.hours")}>
      {ticks.map((k) => (
        <g key={k.at}>
          <line x1={x(k.at)} x2={x(k.at)} y1={14} y2={height} stroke="#d0d4d9" stroke-width={1} />
          <text x={x(k.at) + 2} y={11} font-size={10} fill="#666">
            {k.text}
          </text>
        </g>
      ))}
      {ids.length === 0 ? (
        <text x={labelW} y={36} font-size={12} fill="#666" data-field="no-lanes">
          {t("plan.no_lanes")}
        </text>
      ) : null}
      {ids.map((id, i) => (
        <g key={id} data-lane={id} data-state={lanes[id].state ?? ""}>
          <text x={2} y={20 + i * rowH + 12} font-size={12} fill="#222">
            {key.get(id) ?? id}
          </text>
          {lanes[id].segs.map((s, j) => (
            <rect
              key={j}
              data-seg={s.state}
              x={x(new Date(s.from).getTime())}
              y={20 + i * rowH}
              width={Math.max(1, x(new Date(s.to).getTime()) - x(new Date(s.from).getTime()))}
              height={rowH - 6}
              fill={colours[s.state] ?? "#ccc"}
            >
              <title>{`${s.state} ${s.from} → ${s.to}${s.steps ? ` · ${s.steps}` : ""}`}</title>
            </rect>
          ))}
        </g>
      ))}
    </svg>
    </div>
  );
}

function Hours({ path, rows }: { path: string; rows: LiveTaskRow[] }) {
  const [res, setRes] = useState<"hour" | "min">("hour");
  const [idle, setIdle] = useState("");
  const [hours, setHours] = useState("");
  const loaded = useApi<LiveAnswer>(path, { query: { res, idle_min: idle || undefined, hours: hours || undefined } }, [path, res, idle, hours]);
  const r = loaded.result;
  return (
    <Section title={t("plan.hours")}>
      <div class="zv-actions" data-section="hours-controls">
        <button type="button" data-action="res-hour" aria-pressed={res === "hour"} onClick={() => setRes("hour")}>
          {t("plan.res_hour")}
        </button>
        <button type="button" data-action="res-min" aria-pressed={res === "min"} onClick={() => setRes("min")}>
          {t("plan.res_min")}
        </button>
        <label class="zv-field">
          <span>{t("plan.idle_min")}</span>
          <CommitInput name="idle_min" type="number" min={1} max={1440} value={idle} onCommit={setIdle} />
        </label>
        <label class="zv-field">
          <span>{t("plan.work_hours")}</span>
          <CommitInput name="hours" type="text" placeholder="8-20" value={hours} onCommit={setHours} />
        </label>
      </div>
      {r === undefined ? (
        <Loading />
      ) : r.kind !== "ok" ? (
        <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />
      ) : (
        <div data-section="hours" data-bucket={r.data.bucket_min}>
          <p class="zv-muted" data-field="range">
            {r.data.from} – {r.data.to} · {t("plan.idle_min")} {r.data.idle_min} · {t("plan.work_hours")} {(r.data.work_hours ?? []).join("-")}
          </p>
          <HoursPicture a={r.data} rows={rows} />
          <p class="zv-legend">
            {Object.keys(colours).map((k) => (
              <span key={k} class="zv-tag" style={{ background: colours[k], color: "#fff" }}>
                {t(`plan.h_${k}`)}
              </span>
            ))}
          </p>
          <p data-field="working">
            {t("plan.working_now")}: {(r.data.now_state?.working ?? []).join(", ") || "—"}
          </p>
          {(r.data.now_state?.stalled ?? []).length + (r.data.now_state?.error ?? []).length > 0 ? (
            <ul data-section="stalled">
              {[...(r.data.now_state?.error ?? []).map((s) => ({ ...s, st: "error" })), ...(r.data.now_state?.stalled ?? []).map((s) => ({ ...s, st: "stall" }))].map((s) => (
                <li key={s.task} data-stalled={s.key} data-state={s.st}>
                  {s.key} · {t(`plan.h_${s.st}`)} · <Time value={s.since} />
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      )}
    </Section>
  );
}

function MergeInto({ project, base, proposal, open, onDone }: { project: string; base: string; proposal: LiveTaskRow; open: LiveTaskRow[]; onDone: () => void }) {
  const [into, setInto] = useState("");
  const [error, setError] = useState("");
  const decide = async (body: unknown) => {
    setError("");
    const r = await api(projectPath(project, `${base}/${encodeURIComponent(proposal.id)}/proposal`), { method: "POST", body });
    if (r.kind === "ok") onDone();
    else setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  const targets = open.filter((x) => x.id !== proposal.id && !x.auto_created);
  return (
    <div class="zv-actions" data-proposal={proposal.id}>
      <button type="button" data-action="confirm-proposal" onClick={() => decide({ op: "confirm" })}>
        {t("plan.p_confirm")}
      </button>
      <select name="into" value={into} onChange={(e) => setInto((e.target as HTMLSelectElement).value)}>
        <option value="">{t("plan.p_merge_into")}</option>
        {targets.map((x) => (
          <option key={x.id} value={x.id}>
            {x.key} {x.title}
          </option>
        ))}
      </select>
      <button type="button" data-action="merge-proposal" disabled={!into} onClick={() => decide({ op: "merge", into })}>
        {t("plan.p_merge")}
      </button>
      {error ? <ErrorBox message={error} /> : null}
    </div>
  );
}

export function LiveTab({ project, personal }: { project: string; personal: boolean }) {
  const base = personal ? "mytasks" : "tasks";
  const path = projectPath(project, `${base}/live`);
  const live = useApi<LiveAnswer>(path, {}, [path], 20000);
  const list = useApi<{ tasks: LiveTaskRow[] }>(projectPath(project, base), {}, [project, base], 20000);
  const r = live.result;
  const l = list.result;
  if (r === undefined || l === undefined) return <Loading />;
  if (r.kind !== "ok") return <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  if (l.kind !== "ok") return <ErrorBox message={l.kind === "absent" ? t("api.absent") : l.message} />;
  const rows = l.data.tasks;
  const open = rows.filter((x) => x.status !== "done");
  const reload = () => {
    live.reload();
    list.reload();
  };
  const shown = rows.filter((x) => r.data.live[x.id] || x.auto_created || r.data.deps?.[x.id]);
  return (
    <div data-section="live">
      {shown.length === 0 ? (
        <p class="zv-muted" data-field="no-live">
          {t("plan.no_live")}
        </p>
      ) : (
        <table class="zv-table" data-section="live-tasks">
          <thead>
            <tr>
              <th>{t("plan.f_key")}</th>
              <th>{t("plan.f_title")}</th>
              <th>{t("plan.l_sessions")}</th>
              <th>{t("plan.l_work")}</th>
              <th>{t("plan.l_pause")}</th>
              <th>{t("plan.l_active")}</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((x) => {
              const v = r.data.live[x.id];
              return (
                <tr key={x.id} data-live={x.id} data-key={x.key}>
                  <td class="zv-mono">{x.key}</td>
                  <td data-field="title">
                    {x.title}
                    {x.auto_created ? (
                      <span class="zv-tag" data-field="proposal">
                        {" "}
                        {t("plan.proposal")}
                      </span>
                    ) : null}{" "}
                    <DepBadges deps={r.data.deps?.[x.id]} />
                    {x.auto_created ? <MergeInto project={project} base={base} proposal={x} open={open} onDone={reload} /> : null}
                  </td>
                  <td data-field="sessions">{(v?.sessions ?? []).map((s) => s.name).join(", ")}</td>
                  <td data-field="work">{v ? t("plan.minutes", { n: v.work_min }) : "—"}</td>
                  <td data-field="pause">{v ? t("plan.minutes", { n: v.idle_min }) : "—"}</td>
                  <td data-field="active">{v?.active ? `${v.agent ?? ""}` : "—"}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <Hours path={path} rows={rows} />
    </div>
  );
}
