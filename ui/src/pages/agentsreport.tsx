// The usage report of one agent task on the Agents page: tokens by kind as a
// stacked bar, the share served from the prompt cache, the list-price cost
// (marked partial when a model has no price), cache rebuilds with their
// causes, pauses, sub-agent threads, file reads and re-reads, and the
// comparison with the project's other tasks; with the CSV of the task. The
// report is asked when the task is opened and after each change of the page
// (the daemon brings it up to date and stores it on every ask), not polled.
import { t } from "../core/lang";
import { withQuery } from "../core/api";
import { ApiView, Num, Section, Time, useApi } from "../core/ui";
import { tn } from "./searchtext";
import { humanTokens, timeOrNull } from "./agentsdata";
import {
  reportRoute,
  reportsRoute,
  signedPct,
  tokenSegments,
  usd,
  type AgentRestartReport,
  type AgentThreadReport,
  type AgentUsageReport,
} from "./agentsreportdata";
import "./agentsreportstyle";

function TokenBar({ report }: { report: AgentUsageReport }) {
  const segs = tokenSegments(report.tokens);
  if (segs.length === 0) return <p class="zv-muted" data-field="no-tokens">{t("agents.report.no_tokens")}</p>;
  return (
    <div class="zv-ur-bar-wrap">
      <div class="zv-ur-bar" role="img" aria-label={t("agents.report.tokens_by_kind")} data-field="token-bar">
        {segs.map((s) => (
          <span
            key={s.kind}
            class={`zv-ur-seg zv-ur-${s.kind}`}
            style={{ width: `${s.pct}%` }}
            data-kind={s.kind}
            title={`${t(`agents.report.kind_${s.kind}`)}: ${humanTokens(s.tokens)} (${s.pct}%)`}
          />
        ))}
      </div>
      <ul class="zv-ur-legend">
        {segs.map((s) => (
          <li key={s.kind} data-legend={s.kind}>
            <span class={`zv-ur-dot zv-ur-${s.kind}`} /> {t(`agents.report.kind_${s.kind}`)} {humanTokens(s.tokens)}{" "}
            <span class="zv-muted">{s.pct}%</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Rebuilds({ rows, kind }: { rows: AgentRestartReport[]; kind: "restart" | "invalidation" }) {
  if (rows.length === 0) return null;
  return (
    <ul class="zv-ur-rebuilds" data-field={kind === "restart" ? "restarts" : "invalidations"}>
      {rows.map((r, i) => (
        <li key={`${r.ts}|${i}`}>
          <Time value={r.ts} relative={false} /> <span class="zv-mono">{r.thread}</span>{" "}
          {tn("agents.report.rewritten", { tokens: humanTokens(r.rewritten), context: humanTokens(r.context) })}
          {r.cause ? <span class="zv-muted"> — {r.cause}</span> : null}
          {kind === "restart" && r.write_cost_usd > 0 ? <span class="zv-muted"> ({usd(r.write_cost_usd)})</span> : null}
        </li>
      ))}
    </ul>
  );
}

function Threads({ main, children, totals }: { main: AgentThreadReport; children: AgentThreadReport[]; totals: AgentThreadReport }) {
  if (children.length === 0) return <p class="zv-muted" data-field="no-children">{t("agents.report.no_children")}</p>;
  const row = (th: AgentThreadReport, label?: string) => (
    <tr key={th.id} data-thread={th.id}>
      <td class="zv-mono">{label || th.id}</td>
      <td class="zv-right">
        <Num value={th.turns} />
      </td>
      <td class="zv-right">{humanTokens(th.total_tokens)}</td>
      <td class="zv-right">{tn("agents.cache_pct", { pct: th.cache_pct })}</td>
      <td class="zv-right">{usd(th.cost_usd)}</td>
      <td class="zv-right">
        <Num value={th.restarts} />
      </td>
    </tr>
  );
  return (
    <div class="zv-ur-scroll">
      <table class="zv-table zv-agents-table" data-field="threads">
        <thead>
          <tr>
            <th>{t("agents.thread")}</th>
            <th class="zv-right">{t("agents.turns")}</th>
            <th class="zv-right">{t("agents.tokens")}</th>
            <th class="zv-right">{t("agents.cache")}</th>
            <th class="zv-right">{t("agents.report.cost")}</th>
            <th class="zv-right">{t("agents.restarts")}</th>
          </tr>
        </thead>
        <tbody>
          {row(main)}
          {children.map((c) => row(c))}
          {row(totals, t("agents.report.all_children"))}
        </tbody>
      </table>
    </div>
  );
}

function ReportBody({ r }: { r: AgentUsageReport }) {
  const avg = r.project_avg;
  return (
    <div class="zv-ur" data-field="usage-report">
      <TokenBar report={r} />
      <dl class="zv-kv zv-ur-figures">
        <dt>{t("agents.report.total")}</dt>
        <dd data-field="total">
          {tn("agents.report.total_value", { total: humanTokens(r.total_tokens), fresh: humanTokens(r.new_tokens), turns: r.turns })}
        </dd>
        <dt>{t("agents.report.cache_share")}</dt>
        <dd data-field="cache-share">
          <span class="zv-ur-meter" aria-hidden="true">
            <span style={{ width: `${Math.min(100, Math.max(0, r.cache_pct))}%` }} />
          </span>{" "}
          {tn("agents.cache_pct", { pct: r.cache_pct })}{" "}
          <span class="zv-muted">
            {r.warm ? tn("agents.report.warm", { minutes: r.expires_in_min, ttl: r.ttl }) : tn("agents.report.cold", { ttl: r.ttl })}
          </span>
        </dd>
        <dt>{t("agents.report.cost")}</dt>
        <dd data-field="cost" data-known={r.cost_known ? "1" : "0"}>
          {usd(r.cost_usd)}
          {r.cost_known ? null : <span class="zv-tag zv-agent-inval"> {t("agents.report.partial")}</span>}
          <div class="zv-muted zv-ur-note">{t("agents.report.cost_note")}</div>
        </dd>
        <dt>{t("agents.report.duration")}</dt>
        <dd data-field="duration">
          {tn("agents.report.duration_value", { duration: r.duration_min, idle: r.idle_min })}{" "}
          <span class="zv-muted">
            <Time value={timeOrNull(r.first_turn)} relative={false} />
          </span>
        </dd>
        <dt>{t("agents.report.pauses")}</dt>
        <dd data-field="pauses">{tn("agents.report.pauses_value", { pauses: r.pauses, minutes: r.idle_total_min })}</dd>
        <dt>{t("agents.report.restarts")}</dt>
        <dd data-field="restart-count">
          {tn("agents.report.restarts_value", { restarts: r.restarts.length, cost: usd(r.restarts_cost_usd), lost: r.invalidations.length })}
          <Rebuilds rows={r.restarts} kind="restart" />
          <Rebuilds rows={r.invalidations} kind="invalidation" />
        </dd>
        <dt>{t("agents.reads")}</dt>
        <dd data-field="reads">
          {tn("agents.report.reads_value", { reads: r.reads, rereads: r.reads_reread, files: r.read_files, chars: r.read_chars })}
        </dd>
        <dt>{t("agents.report.compare")}</dt>
        <dd data-field="compare">
          {avg
            ? tn("agents.report.compare_value", {
                tasks: avg.tasks,
                tokens: signedPct(avg.delta_tokens_pct),
                cost: signedPct(avg.delta_cost_pct),
                turns: avg.avg_turns,
                cache: avg.avg_cache_pct,
              })
            : t("agents.report.no_compare")}
        </dd>
      </dl>
      <Threads main={r.main} children={r.children} totals={r.child_totals} />
    </div>
  );
}

// The report of one task, asked again when `tick` changes.
export function TaskUsageReport({ id, tick }: { id: string; tick: number }) {
  const loaded = useApi<{ report: AgentUsageReport }>(reportRoute(id), {}, [tick]);
  return (
    <Section title={tn("agents.report.title", { id })}>
      <div data-section="usage-report" data-task={id}>
        <p>
          <a href={withQuery(reportRoute(id), { format: "csv" })} download={`${id}.csv`} data-action="report-csv">
            {t("agents.report.csv")}
          </a>
        </p>
        <ApiView loaded={loaded}>{(d) => <ReportBody r={d.report} />}</ApiView>
      </div>
    </Section>
  );
}

// The CSV of every task's report of the project.
export function ReportsCSVLink({ project }: { project: string }) {
  return (
    <a href={withQuery(reportsRoute, { project, format: "csv" })} download="zorvane-usage-reports.csv" data-action="reports-csv">
      {t("agents.report.csv_all")}
    </a>
  );
}
