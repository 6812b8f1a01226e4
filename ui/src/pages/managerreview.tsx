// The Manager page's governance of a team project: the CI runs and
// deployments the team's company hub reports (with the overall state), the
// protection of the project's write policy (protected paths and excluded
// data), and the team's review queue, whose held writes, commits and plans
// a member approves or rejects here. Each part shows the server's refusal
// as it answers.
import { useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { ApiView, ErrorBox, Section, Time, useApi } from "../core/ui";
import { webLink } from "./manageroverviewdata";

type Any = string | number | boolean | null;

interface CIRun {
  name: Any;
  status: Any;
  branch: Any;
  url: Any;
  at: Any;
}

interface CIDeploy {
  env: Any;
  status: Any;
  version: Any;
  url: Any;
  at: Any;
}

interface CIView {
  ci: { status: "failing" | "running" | "passing" | "unknown"; runs: CIRun[]; deploys: CIDeploy[] };
}

interface Summary {
  team_id: string;
  project_id: string;
}

interface Protection {
  protected_paths: string[];
  excluded_data: string[];
  data_exclusion: boolean;
}

interface QueueRow {
  id: string;
  kind: "commit" | "plan" | "write";
  agent: string;
  at: string;
  summary: string;
  member: string;
}

interface Queue {
  pending: QueueRow[];
  policy: string;
}

const text = (v: Any) => (v === null || v === undefined ? "" : String(v));

// A hub-reported address opens only when it is a web address.
function Link({ url, label }: { url: Any; label: string }) {
  const u = webLink(url);
  return u ? (
    <a href={u} target="_blank" rel="noopener noreferrer">
      {label}
    </a>
  ) : (
    <span>{label}</span>
  );
}

function CI({ project }: { project: string }) {
  const loaded = useApi<CIView>(projectPath(project, "manager/ci"), {}, [project], 60000);
  return (
    <Section title={t("manager.review_ci")}>
      <ApiView loaded={loaded}>
        {(v) => (
          <div data-section="ci" data-state={v.ci.status}>
            <p data-field="ci-status">{t(`manager.review_ci_${v.ci.status}`)}</p>
            {v.ci.runs.length ? (
              <ul data-list="runs">
                {v.ci.runs.map((r, i) => (
                  <li key={i} data-status={text(r.status)}>
                    <Link url={r.url} label={text(r.name) || text(r.branch)} /> <span class="zv-mono">{text(r.branch)}</span> <span class="zv-tag">{text(r.status)}</span>{" "}
                    {typeof r.at === "string" && r.at ? <Time value={r.at} /> : null}
                  </li>
                ))}
              </ul>
            ) : (
              <p class="zv-muted" data-field="no-runs">
                {t("manager.review_no_runs")}
              </p>
            )}
            <h4>{t("manager.review_deploys")}</h4>
            {v.ci.deploys.length ? (
              <ul data-list="deploys">
                {v.ci.deploys.map((d, i) => (
                  <li key={i} data-env={text(d.env)}>
                    <Link url={d.url} label={text(d.env)} /> <span class="zv-mono">{text(d.version)}</span> <span class="zv-tag">{text(d.status)}</span>{" "}
                    {typeof d.at === "string" && d.at ? <Time value={d.at} /> : null}
                  </li>
                ))}
              </ul>
            ) : (
              <p class="zv-muted" data-field="no-deploys">
                {t("manager.review_no_deploys")}
              </p>
            )}
          </div>
        )}
      </ApiView>
    </Section>
  );
}

function ProtectionView({ summary }: { summary: Summary }) {
  const loaded = useApi<Protection>("/api/teams/protection", { query: { team_id: summary.team_id, project_id: summary.project_id } }, [summary.team_id, summary.project_id]);
  return (
    <Section title={t("manager.review_protection")}>
      <ApiView loaded={loaded}>
        {(v) => (
          <div data-section="protection" data-exclusion={v.data_exclusion ? "on" : "off"}>
            <h4>{t("manager.review_protected")}</h4>
            {v.protected_paths.length ? (
              <ul data-list="protected" class="zv-mono">
                {v.protected_paths.map((p) => (
                  <li key={p}>{p}</li>
                ))}
              </ul>
            ) : (
              <p class="zv-muted" data-field="no-protected">
                {t("manager.review_none_protected")}
              </p>
            )}
            <h4>{t("manager.review_excluded")}</h4>
            {v.data_exclusion ? (
              <ul data-list="excluded" class="zv-mono">
                {v.excluded_data.map((p) => (
                  <li key={p}>{p}</li>
                ))}
              </ul>
            ) : (
              <p class="zv-muted" data-field="exclusion-off">
                {t("manager.review_exclusion_off")}
              </p>
            )}
          </div>
        )}
      </ApiView>
    </Section>
  );
}

function QueueItem({ project, row, done }: { project: string; row: QueueRow; done: (text: string, failed: boolean) => void }) {
  const [busy, setBusy] = useState(false);
  const decide = async (approve: boolean) => {
    setBusy(true);
    const r = await post(`/api/teams/reviews/${approve ? "approve" : "reject"}`, { project, id: row.id });
    setBusy(false);
    if (r.kind === "ok") done(approve ? t("manager.review_approved") : t("manager.review_rejected"), false);
    else done(r.kind === "absent" ? t("api.absent") : r.message, true);
  };
  return (
    <li class="zv-card" data-review={row.id} data-kind={row.kind}>
      <p>
        <span class="zv-tag" data-field="kind">
          {t(`manager.review_k_${row.kind}`)}
        </span>{" "}
        <strong data-field="agent">{row.agent}</strong> · <span data-field="member">{row.member}</span> · <Time value={row.at} />
      </p>
      <p data-field="summary">{row.summary}</p>
      <button type="button" data-action="approve" disabled={busy} onClick={() => decide(true)}>
        {t("manager.review_approve")}
      </button>{" "}
      <button type="button" data-action="reject" disabled={busy} onClick={() => decide(false)}>
        {t("manager.review_reject")}
      </button>
    </li>
  );
}

function ReviewQueue({ project }: { project: string }) {
  const loaded = useApi<Queue>("/api/teams/reviews", { query: { project, scope: "team" } }, [project], 30000);
  const [note, setNote] = useState<{ text: string; failed: boolean } | null>(null);
  return (
    <Section title={t("manager.review_queue")}>
      {note ? (
        note.failed ? (
          <ErrorBox message={note.text} />
        ) : (
          <p data-field="decided">{note.text}</p>
        )
      ) : null}
      <ApiView loaded={loaded}>
        {(v) =>
          v.pending.length ? (
            <ul data-section="queue" class="zv-cards">
              {v.pending.map((row, i) => (
                <QueueItem
                  key={`${row.id}-${i}`}
                  project={project}
                  row={row}
                  done={(text, failed) => {
                    setNote({ text, failed });
                    loaded.reload();
                  }}
                />
              ))}
            </ul>
          ) : (
            <p class="zv-muted" data-section="queue" data-field="queue-empty">
              {t("manager.review_queue_empty")}
            </p>
          )
        }
      </ApiView>
    </Section>
  );
}

export function ManagerReview({ project }: { project: string }) {
  const summary = useApi<Summary>(projectPath(project, "manager"), {}, [project]);
  return (
    <div data-section="governance">
      <CI project={project} />
      {summary.result?.kind === "ok" ? <ProtectionView summary={summary.result.data} /> : null}
      <ReviewQueue project={project} />
    </div>
  );
}
