// History: agent changes. The project's agent-change audit log, newest
// first: when, which agent, what it did to which path (with the move or copy
// detail, or the commit), the person and machine it ran for, and whether a
// member approved it through the review queue. Filters by agent and action
// narrow the shown rows; "since" asks the daemon for records from that day on;
// the CSV link downloads the same records (the daemon's own CSV).
import { useState } from "preact/hooks";
import { withQuery } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, PageHead, Section, Time, useApi } from "../core/ui";

export interface AgentChange {
  id: string;
  at: string;
  team_id: string;
  project_id: string;
  registry_project_id: string;
  path: string;
  action: string;
  agent: string;
  actor: string;
  machine: string;
  approved_by: string;
  approval: string;
  detail: string;
}

interface AgentChangesView {
  ok: boolean;
  records: AgentChange[] | null;
}

const route = "/api/teams/audit/agent-changes";
const actions = ["edit", "delete", "move", "copy", "commit"];

function AuditLogPage({ project }: PageProps) {
  const [agent, setAgent] = useState("");
  const [action, setAction] = useState("");
  const [since, setSince] = useState("");
  // A day from the date field is asked as its UTC midnight ("at" is UTC).
  const sinceAt = /^\d{4}-\d{2}-\d{2}$/.test(since) ? `${since}T00:00:00Z` : undefined;
  const query = { project, since: sinceAt };
  const loaded = useApi<AgentChangesView>(route, { query }, [project, sinceAt]);
  const csv = withQuery(route, { ...query, format: "csv" });
  return (
    <div class="zv-auditlog">
      <PageHead title={t("auditlog.title")}>
        <a href={csv} download="agent-changes.csv" data-action="csv">
          {t("auditlog.csv")}
        </a>
      </PageHead>
      <div class="zv-form">
        <label for="zv-al-agent">{t("auditlog.agent")}</label>
        <input id="zv-al-agent" type="search" value={agent} onInput={(e) => setAgent((e.target as HTMLInputElement).value)} />{" "}
        <label for="zv-al-action">{t("auditlog.action")}</label>
        <select id="zv-al-action" value={action} onChange={(e) => setAction((e.target as HTMLSelectElement).value)}>
          <option value="">{t("auditlog.all_actions")}</option>
          {actions.map((a) => (
            <option key={a} value={a} data-action-option={a}>
              {t(`auditlog.a_${a}`)}
            </option>
          ))}
        </select>{" "}
        <label for="zv-al-since">{t("auditlog.since")}</label>
        <input id="zv-al-since" type="date" value={since} onChange={(e) => setSince((e.target as HTMLInputElement).value)} />
      </div>
      <Section title={t("auditlog.changes")}>
        <ApiView loaded={loaded}>
          {(v) => {
            const needle = agent.trim().toLowerCase();
            const rows = (v.records ?? [])
              .filter((r) => (action === "" || r.action === action) && (needle === "" || r.agent.toLowerCase().includes(needle)))
              .reverse();
            if (rows.length === 0)
              return (
                <p class="zv-muted" data-section="changes" data-field="none">
                  {t("auditlog.none")}
                </p>
              );
            return (
              <table class="zv-table" data-section="changes">
                <thead>
                  <tr>
                    <th>{t("auditlog.f_at")}</th>
                    <th>{t("auditlog.f_agent")}</th>
                    <th>{t("auditlog.f_action")}</th>
                    <th>{t("auditlog.f_path")}</th>
                    <th>{t("auditlog.f_approval")}</th>
                    <th>{t("auditlog.f_actor")}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((r) => (
                    <tr key={r.id} data-change={r.id} data-action={r.action}>
                      <td>
                        <Time value={r.at} />
                      </td>
                      <td data-field="agent">{r.agent}</td>
                      <td data-field="action">{actions.includes(r.action) ? t(`auditlog.a_${r.action}`) : r.action}</td>
                      <td data-field="path">
                        <span class="zv-mono">{r.path || "—"}</span>
                        {r.detail ? <span class="zv-muted"> {r.detail}</span> : null}
                      </td>
                      <td data-field="approval">
                        {r.approval && r.approval !== "none" ? (
                          <span class="zv-tag">{t("auditlog.approved", { by: r.approved_by || "—" })}</span>
                        ) : (
                          <span class="zv-muted">{t("auditlog.not_reviewed")}</span>
                        )}
                      </td>
                      <td>
                        {r.actor || "—"}
                        {r.machine ? <span class="zv-muted zv-mono"> · {r.machine}</span> : null}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            );
          }}
        </ApiView>
      </Section>
    </div>
  );
}

registerPage("auditlog", AuditLogPage);
