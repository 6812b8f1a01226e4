// The Manager page's summary of a team project (GET manager): the team, the
// project, the own role and identity, the planning source and where the
// tasks come from, whether the team is on a company hub, the standup days
// and the allowed e-mail domains.
import type { ComponentChildren } from "preact";
import { t } from "../core/lang";
import { Section } from "../core/ui";

export interface Summary {
  ok: boolean;
  team_id: string;
  team_name: string;
  project_id: string;
  project_name: string;
  role: string;
  me: string;
  admin: boolean;
  allowed_domains: string[] | null;
  planning_source: string;
  on_hub: boolean;
  reports_last_generated: string;
  reports_next_from: string;
  task_source: string;
  ai_summary: { available: boolean; reason: string };
}

// "zorvane" is the project's own task list; anything else a tracker's type.
export function sourceLabel(source: string): string {
  return source === "zorvane" ? t("manager.src_builtin") : source;
}

function Row({ name, label, children }: { name: string; label: string; children: ComponentChildren }) {
  return (
    <>
      <dt>{label}</dt>
      <dd data-field={name}>{children}</dd>
    </>
  );
}

export function ManagerSummary({ s }: { s: Summary }) {
  return (
    <Section title={t("manager.summary")}>
      <dl class="zv-kv" data-section="summary">
        <Row name="team" label={t("manager.team")}>
          {s.team_name || s.team_id}
        </Row>
        <Row name="project" label={t("manager.project")}>
          {s.project_name || s.project_id}
        </Row>
        <Row name="role" label={t("manager.role")}>
          {s.role} · {s.me}
        </Row>
        <Row name="planning-source" label={t("manager.planning_source")}>
          {sourceLabel(s.planning_source)}
        </Row>
        <Row name="task-source" label={t("manager.task_source")}>
          {sourceLabel(s.task_source)}
        </Row>
        <Row name="on-hub" label={t("manager.server")}>
          {s.on_hub ? t("manager.on_hub") : t("manager.on_default")}
        </Row>
        <Row name="reports" label={t("manager.reports")}>
          {s.reports_last_generated ? t("manager.reports_last", { day: s.reports_last_generated }) : t("manager.reports_never")}
          {s.reports_next_from ? ` · ${t("manager.reports_next", { day: s.reports_next_from })}` : ""}
        </Row>
        {s.allowed_domains && s.allowed_domains.length ? (
          <Row name="domains" label={t("manager.domains")}>
            {s.allowed_domains.join(", ")}
          </Row>
        ) : null}
      </dl>
      {s.ai_summary.available ? null : (
        <p class="zv-muted" data-field="ai-summary">
          {t("manager.ai_off")}
        </p>
      )}
    </Section>
  );
}
