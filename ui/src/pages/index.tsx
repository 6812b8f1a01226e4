// Code: index. The project's index run as a progress bar (current of total,
// phase, current file, time left, paused) with its controls (start, pause,
// resume, stop, restart from an empty index), then the last run's files,
// symbols and duration; the index statistics, the day's savings records per
// hour, the size of each project database with its archive request. Polls
// every second while a run is active and the page is visible; a finished run
// is asked once.
import { useState } from "preact/hooks";
import { post, projectPath, type ApiResult } from "../core/api";
import { duration, num, percent } from "../core/format";
import { t } from "../core/lang";
import { indexingChanged } from "../core/projects";
import { tn } from "./searchtext";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, Num, PageHead, ProgressBar, Section, Time, useApi } from "../core/ui";
import { nextPoll, progressView, type ProgressView } from "./indexprogress";
import { dbRows, runActions, savingsByHour, type RunAction } from "./projectviewsdata";
import "./searchstyle";

const kPhases = ["scan", "parse", "remove", "done", "failed", "stopped"];

export function phaseText(phase: string): string {
  if (!phase) return "—";
  return kPhases.includes(phase) ? t(`index.phase_${phase}`) : phase;
}

export function RunView({ v }: { v: ProgressView }) {
  return (
    <div class="zv-run" data-active={v.active ? "true" : "false"} data-paused={v.paused ? "true" : "false"}>
      {v.active ? (
        <>
          <ProgressBar fraction={v.fraction === null ? undefined : v.fraction} paused={v.paused} label={t("index.progress")} />
          <dl class="zv-kv">
            <dt>{t("index.state")}</dt>
            <dd data-field="state">{v.paused ? t("index.paused") : t("index.running")}</dd>
            <dt>{t("index.phase")}</dt>
            <dd data-field="phase">{phaseText(v.phase)}</dd>
            <dt>{t("index.done")}</dt>
            <dd data-field="count">
              {v.total > 0 ? tn("index.of", { current: v.current, total: v.total }) : <Num value={v.current} />}
              {v.fraction !== null ? ` (${percent(v.fraction)})` : ""}
            </dd>
            <dt>{t("index.file")}</dt>
            <dd class="zv-mono" data-field="file">
              {v.file || "—"}
            </dd>
            <dt>{t("index.eta")}</dt>
            <dd data-field="eta">{v.etaS === null ? t("index.eta_unknown") : duration(v.etaS)}</dd>
          </dl>
        </>
      ) : null}
      {!v.active && v.last ? (
        <dl class="zv-kv" data-field="last">
          <dt>{t("index.files")}</dt>
          <dd data-field="files">
            <Num value={v.last.files} />
          </dd>
          <dt>{t("index.symbols")}</dt>
          <dd data-field="symbols">
            <Num value={v.last.symbols} />
          </dd>
          <dt>{t("index.duration")}</dt>
          <dd data-field="duration">{duration(v.last.durationS)}</dd>
          <dt>{t("index.ended")}</dt>
          <dd>
            <Time value={v.ended} />
          </dd>
          {v.leftOut ? (
            <>
              <dt>{t("index.left_out")}</dt>
              <dd data-field="left-out">{v.leftOut}</dd>
            </>
          ) : null}
        </dl>
      ) : null}
      {!v.active && !v.last ? <p class="zv-muted">{t("index.norun")}</p> : null}
      {v.active && v.message ? <p class="zv-muted zv-note">{v.message}</p> : null}
    </div>
  );
}

function failure(r: ApiResult<unknown>): string {
  if (r.kind === "ok") return "";
  return r.kind === "absent" ? t("api.absent") : r.message;
}

function RunControls({ project, v, onDone }: { project: string; v: ProgressView | null; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async (a: RunAction) => {
    setBusy(true);
    setError("");
    const r =
      a === "start"
        ? await post(projectPath(project, "bootstrap"), {})
        : a === "restart"
          ? await post(projectPath(project, "reinit"), {})
          : await post<{ ok?: boolean; not_running?: boolean }>(projectPath(project, "index-control"), { action: a });
    setBusy(false);
    if (r.kind !== "ok") setError(failure(r));
    else if (r.data && (r.data as { not_running?: boolean }).not_running) setError(t("index.not_running"));
    onDone();
    indexingChanged();
  };
  return (
    <>
      <div class="zv-controls" data-section="controls">
        {runActions(v).map((a) => (
          <button type="button" key={a} data-action={a} disabled={busy} onClick={() => run(a)}>
            {t(`index.a_${a}`)}
          </button>
        ))}
      </div>
      {error ? <ErrorBox message={error} /> : null}
    </>
  );
}

interface Stats {
  files: number;
  symbols: number;
  languages: Record<string, number>;
  last_indexed: string;
  mcp_calls: number;
}

function StatsView({ project, ended }: { project: string; ended: string }) {
  const loaded = useApi<Stats>(projectPath(project, "stats"), {}, [project, ended]);
  return (
    <ApiView loaded={loaded}>
      {(s) => (
        <dl class="zv-kv" data-section="stats">
          <dt>{t("index.files")}</dt>
          <dd data-field="stat-files">
            <Num value={s.files} />
          </dd>
          <dt>{t("index.symbols")}</dt>
          <dd data-field="stat-symbols">
            <Num value={s.symbols} />
          </dd>
          <dt>{t("index.languages")}</dt>
          <dd data-field="languages">
            {Object.entries(s.languages || {})
              .map(([k, n]) => `${k} ${num(n)}`)
              .join(", ") || "—"}
          </dd>
          <dt>{t("index.last_indexed")}</dt>
          <dd>{s.last_indexed && !s.last_indexed.startsWith("0001-") ? <Time value={s.last_indexed} /> : "—"}</dd>
          <dt>{t("index.mcp_calls")}</dt>
          <dd data-field="mcp-calls">
            <Num value={s.mcp_calls} />
          </dd>
        </dl>
      )}
    </ApiView>
  );
}

function SavingsView({ project }: { project: string }) {
  const loaded = useApi<unknown>(projectPath(project, "savings"), {}, [project]);
  return (
    <ApiView loaded={loaded}>
      {(data) => {
        const hours = savingsByHour(data);
        const top = Math.max(1, ...hours);
        const total = hours.reduce((a, b) => a + b, 0);
        if (total === 0)
          return (
            <p class="zv-muted" data-section="savings" data-field="none">
              {t("index.no_savings")}
            </p>
          );
        return (
          <div data-section="savings" data-total={total}>
            <div class="zv-bars" role="img" aria-label={tn("index.savings_total", { count: total })}>
              {hours.map((n, h) => (
                <span key={h} style={{ height: `${(n / top) * 100}%` }} title={`${String(h).padStart(2, "0")}:00 — ${num(n)}`} />
              ))}
            </div>
            <p class="zv-muted">{tn("index.savings_total", { count: total })}</p>
          </div>
        );
      }}
    </ApiView>
  );
}

function DatabasesView({ project }: { project: string }) {
  const loaded = useApi<unknown>(projectPath(project, "db-stats"), {}, [project]);
  const [error, setError] = useState("");
  const archive = async (name: string, cancel: boolean) => {
    setError("");
    const r = await post(projectPath(project, "db-archive"), { name, cancel });
    if (r.kind !== "ok") setError(failure(r));
    loaded.reload();
  };
  return (
    <>
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={loaded}>
        {(data) => {
          const rows = dbRows(data);
          if (rows.length === 0)
            return (
              <p class="zv-muted" data-section="dbs" data-field="none">
                {t("index.no_dbs")}
              </p>
            );
          return (
            <table class="zv-table" data-section="dbs">
              <thead>
                <tr>
                  <th>{t("index.db_name")}</th>
                  <th>{t("index.db_size")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rows.map((d) => (
                  <tr key={d.name} data-db={d.name} data-pending={d.pending ? "true" : "false"}>
                    <td class="zv-mono" title={d.file}>
                      {d.name}
                    </td>
                    <td>
                      {d.human}
                      {d.warn ? <span class="zv-tag"> {t("index.db_large")}</span> : null}
                    </td>
                    <td>
                      <button type="button" data-action={d.pending ? "archive-cancel" : "archive"} onClick={() => archive(d.name, d.pending)}>
                        {d.pending ? t("index.archive_cancel") : t("index.archive")}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          );
        }}
      </ApiView>
    </>
  );
}

function IndexPage({ project }: PageProps) {
  const loaded = useApi<unknown>(projectPath(project, "progress"), {}, [project], (r) =>
    nextPoll(r && r.kind === "ok" ? progressView(r.data) : null, true) ?? 0,
  );
  const view = loaded.result && loaded.result.kind === "ok" ? progressView(loaded.result.data) : null;
  // The statistics are asked again when a run ends.
  const ended = view && !view.active ? view.ended : "";
  return (
    <div class="zv-index">
      <PageHead title={t("index.title")} />
      <Section title={t("index.run")}>
        <RunControls project={project} v={view} onDone={loaded.reload} />
        <ApiView loaded={loaded}>{(data) => <RunView v={progressView(data)} />}</ApiView>
      </Section>
      <Section title={t("index.stats")}>
        <StatsView project={project} ended={ended} />
      </Section>
      <Section title={t("index.savings")}>
        <SavingsView project={project} />
      </Section>
      <Section title={t("index.databases")}>
        <DatabasesView project={project} />
      </Section>
    </div>
  );
}

registerPage("index", IndexPage);
