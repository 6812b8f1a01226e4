// Code: index. The project's index run as a progress bar (current of total,
// phase, current file, time left, paused), then the last run's files,
// symbols and duration. Polls every second while a run is active and the
// page is visible; a finished run is asked once.
import { projectPath } from "../core/api";
import { duration, percent } from "../core/format";
import { t } from "../core/lang";
import { tn } from "./searchtext";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, Num, PageHead, ProgressBar, Section, Time, useApi } from "../core/ui";
import { nextPoll, progressView, type ProgressView } from "./indexprogress";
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

function IndexPage({ project }: PageProps) {
  const loaded = useApi<unknown>(projectPath(project, "progress"), {}, [project], (r) =>
    nextPoll(r && r.kind === "ok" ? progressView(r.data) : null, true) ?? 0,
  );
  return (
    <div class="zv-index">
      <PageHead title={t("index.title")} />
      <Section title={t("index.run")}>
        <ApiView loaded={loaded}>{(data) => <RunView v={progressView(data)} />}</ApiView>
      </Section>
    </div>
  );
}

registerPage("index", IndexPage);
