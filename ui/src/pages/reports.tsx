// History: reports. What the project's agents did and how they voted: the
// list of the last N days (1–365) with the measured work, a bar chart of
// measured minutes per agent and day, notes and bugs; one session's report;
// and the week (Monday to Sunday) with its plan figures. Each view links its
// markdown for download.
import { useState } from "preact/hooks";
import { projectPath, withQuery } from "../core/api";
import { t } from "../core/lang";
import { num } from "../core/format";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, CommitInput, PageHead, Section, Time, useApi } from "../core/ui";
import { minutesByAgentDay, mondayOf, type Report } from "./reportsdata";

type WorkSum = { sessions: number; steps: number; zorvane: number; direct: number; minutes: number; rereads: number; reread_lines: number };
type AgentRow = { agent: string; reports: number; last_vote: number; avg_vote: number; work: WorkSum };
type NoteRow = { ts: string; agent: string; vote?: number; text: string };
type BugRow = { text: string; count: number; last: string; agents: string[] };
type ListView = { days: number; count: number; avg_vote: number; votes: number; work: WorkSum; notes: NoteRow[]; by_agent: AgentRow[]; bugs: BugRow[]; reports: Report[] };
type WeekAgent = { agent: string; sessions: number; subagents: number; steps: number; zorvane: number; direct: number; tokens: number; cost_usd: number };
type Weekly = {
  week: string;
  from: string;
  to: string;
  reports: number;
  agents: WeekAgent[];
  work: WorkSum;
  votes: number;
  avg_vote: number;
  tasks: { planned: number; done: number; done_planned: number; done_unplanned: number; open_planned: number };
};

type View = "list" | "session" | "week";

function MinutesChart({ reports }: { reports: Report[] }) {
  const { days, agents, minutes } = minutesByAgentDay(reports);
  if (days.length === 0) return <p class="zv-muted" data-field="no-minutes">{t("reports.no_minutes")}</p>;
  let max = 1;
  for (const d of days) for (const a of agents) max = Math.max(max, (minutes[d] && minutes[d][a]) || 0);
  return (
    <div class="zv-reports-chart" data-section="minutes" role="img" aria-label={t("reports.minutes_chart")}>
      {days.map((d) => (
        <div class="zv-reports-day" key={d} data-day={d}>
          <span class="zv-reports-daylabel zv-mono">{d.slice(5)}</span>
          <div class="zv-reports-bars">
            {agents.map((a, i) => {
              const m = (minutes[d] && minutes[d][a]) || 0;
              return m > 0 ? (
                <div key={a} class={`zv-reports-bar zv-reports-c${i % 6}`} data-agent={a} title={`${a}: ${num(Math.round(m))} min`} style={{ width: `${Math.max(2, (m / max) * 100)}%` }}>
                  <span>{`${a} ${num(Math.round(m))}`}</span>
                </div>
              ) : null;
            })}
          </div>
        </div>
      ))}
    </div>
  );
}

function Download({ href }: { href: string }) {
  return (
    <a class="zv-link" data-action="download-md" href={href} download>
      {t("reports.download")}
    </a>
  );
}

function ListView({ project, days }: { project: string; days: number }) {
  const path = projectPath(project, "reports");
  const view = useApi<ListView>(path, { query: { days } }, [project, days]);
  return (
    <ApiView loaded={view}>
      {(v) => (
        <div data-section="list" data-count={v.count}>
          <p class="zv-reports-summary" data-field="summary">
            {t("reports.summary", { count: v.count, days: v.days })}
            {v.votes > 0 ? ` · ${t("reports.avg_vote", { avg: num(v.avg_vote, { minimumFractionDigits: 1, maximumFractionDigits: 1 }), votes: v.votes })}` : ""}{" "}
            <Download href={withQuery(path, { days, format: "md" })} />
          </p>
          {v.count === 0 ? (
            <p class="zv-muted" data-field="empty">
              {t("reports.empty")}
            </p>
          ) : (
            <>
              <Section title={t("reports.minutes_chart")}>
                <MinutesChart reports={v.reports} />
              </Section>
              <Section title={t("reports.per_agent")}>
                <div class="zv-table-wrap">
                  <table class="zv-table" data-section="agents">
                    <thead>
                      <tr>
                        <th>{t("reports.agent")}</th>
                        <th>{t("reports.reports")}</th>
                        <th>{t("reports.last_vote")}</th>
                        <th>{t("reports.steps")}</th>
                        <th>{t("reports.minutes")}</th>
                      </tr>
                    </thead>
                    <tbody>
                      {v.by_agent.map((a) => (
                        <tr key={a.agent} data-agent={a.agent}>
                          <td>{a.agent}</td>
                          <td class="zv-num">{num(a.reports)}</td>
                          <td class="zv-num">{a.last_vote > 0 ? `${a.last_vote}/10` : "—"}</td>
                          <td class="zv-num">{`${num(a.work.steps)} (${num(a.work.zorvane)} / ${num(a.work.direct)})`}</td>
                          <td class="zv-num">{num(Math.round(a.work.minutes))}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
              </Section>
              {v.notes.length > 0 ? (
                <Section title={t("reports.notes")}>
                  <ul class="zv-list" data-section="notes">
                    {v.notes.map((n, i) => (
                      <li key={i}>
                        <Time value={n.ts} /> <b>{n.agent}</b>
                        {n.vote ? ` (${n.vote}/10)` : ""}: {n.text}
                      </li>
                    ))}
                  </ul>
                </Section>
              ) : null}
              {v.bugs.length > 0 ? (
                <Section title={t("reports.bugs")}>
                  <ul class="zv-list" data-section="bugs">
                    {v.bugs.map((b) => (
                      <li key={b.text}>
                        {b.text} <span class="zv-muted">{`×${b.count} · ${b.agents.join(", ")}`}</span>
                      </li>
                    ))}
                  </ul>
                </Section>
              ) : null}
            </>
          )}
        </div>
      )}
    </ApiView>
  );
}

function SessionView({ project, id }: { project: string; id: string }) {
  const path = projectPath(project, "reports");
  const md = useApi<string>(id ? path : null, { query: { op: "session", id, format: "md" }, as: "text" }, [project, id]);
  if (!id) return <p class="zv-muted">{t("reports.session_hint")}</p>;
  return (
    <ApiView loaded={md}>
      {(text) => (
        <div data-section="session">
          <Download href={withQuery(path, { op: "session", id, format: "md" })} />
          <pre class="zv-pre" data-field="session-md">
            {text}
          </pre>
        </div>
      )}
    </ApiView>
  );
}

function WeekView({ project, week }: { project: string; week: string }) {
  const path = projectPath(project, "reports");
  const w = useApi<Weekly>(path, { query: { op: "weekly", week } }, [project, week]);
  return (
    <ApiView loaded={w}>
      {(r) => (
        <div data-section="week" data-week={r.week}>
          <p class="zv-reports-summary" data-field="week-range">
            {t("reports.week_range", { from: r.from, to: r.to })} <Download href={withQuery(path, { op: "weekly", week, format: "md" })} />
          </p>
          <table class="zv-table" data-section="plan">
            <tbody>
              <tr data-field="planned">
                <th>{t("reports.planned")}</th>
                <td class="zv-num">{num(r.tasks.planned)}</td>
              </tr>
              <tr data-field="done">
                <th>{t("reports.done")}</th>
                <td class="zv-num">{num(r.tasks.done)}</td>
              </tr>
              <tr data-field="unplanned">
                <th>{t("reports.unplanned")}</th>
                <td class="zv-num">{num(r.tasks.done_unplanned)}</td>
              </tr>
              <tr data-field="open">
                <th>{t("reports.open")}</th>
                <td class="zv-num">{num(r.tasks.open_planned)}</td>
              </tr>
            </tbody>
          </table>
          {r.reports === 0 ? (
            <p class="zv-muted" data-field="week-empty">
              {t("reports.week_empty")}
            </p>
          ) : (
            <div class="zv-table-wrap">
              <table class="zv-table" data-section="week-agents">
                <thead>
                  <tr>
                    <th>{t("reports.agent")}</th>
                    <th>{t("reports.sessions")}</th>
                    <th>{t("reports.steps")}</th>
                    <th>{t("reports.cost")}</th>
                  </tr>
                </thead>
                <tbody>
                  {r.agents.map((a) => (
                    <tr key={a.agent} data-agent={a.agent}>
                      <td>{a.agent}</td>
                      <td class="zv-num">{`${num(a.sessions)} + ${num(a.subagents)}`}</td>
                      <td class="zv-num">{num(a.steps)}</td>
                      <td class="zv-num">{num(a.cost_usd, { style: "currency", currency: "USD" })}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </div>
      )}
    </ApiView>
  );
}

function today(): string {
  const d = new Date();
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function ReportsPage({ project }: PageProps) {
  const [view, setView] = useState<View>("list");
  const [days, setDays] = useState(30);
  const [id, setId] = useState("");
  const [week, setWeek] = useState(mondayOf(today()));
  const tab = (v: View, label: string) => (
    <button type="button" data-action={`view-${v}`} aria-pressed={view === v} class={view === v ? "zv-primary" : ""} onClick={() => setView(v)}>
      {label}
    </button>
  );
  return (
    <div class="zv-reports">
      <PageHead title={t("reports.title")}>
        {tab("list", t("reports.list"))}
        {tab("session", t("reports.session"))}
        {tab("week", t("reports.week"))}
      </PageHead>
      <div class="zv-inline-form">
        {view === "list" ? (
          <label>
            {t("reports.days")}{" "}
            <CommitInput
              name="days"
              type="number"
              min={1}
              max={365}
              value={String(days)}
              onCommit={(v) => {
                const n = parseInt(v, 10);
                if (n >= 1 && n <= 365) setDays(n);
              }}
            />
          </label>
        ) : null}
        {view === "session" ? (
          <label>
            {t("reports.session_id")}{" "}
            <CommitInput name="session" type="text" value={id} placeholder="cc-…" onCommit={(v) => setId(v.trim())} />
          </label>
        ) : null}
        {view === "week" ? (
          <label>
            {t("reports.monday")}{" "}
            <input name="week" type="date" value={week} onChange={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value;
              if (v) setWeek(mondayOf(v));
            }} />
          </label>
        ) : null}
      </div>
      {view === "list" ? <ListView project={project} days={days} /> : null}
      {view === "session" ? <SessionView project={project} id={id} /> : null}
      {view === "week" ? <WeekView project={project} week={week} /> : null}
    </div>
  );
}

registerPage("reports", ReportsPage);
