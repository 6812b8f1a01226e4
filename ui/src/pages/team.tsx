// Beside the roots: Team. The collaboration status of the project: whether
// its folder is shared with a team, the team and this person's role, whether
// the team is reached and its newest key held here, whether writes take the
// team's file locks, the folder's drive, git and cloud sync (with the time a
// lock is held after a write there), and the local file leases held by the
// agents of this machine.
//
// Then the team project this folder is (picked among several candidates),
// with the team's server (pages/teamserver.tsx) and its members, locks and
// chat (pages/teamchat.tsx).
//
// The page is a list of sections; each gets the project and the status. A
// section from another module is one import and one entry of `sections`.
import type { ComponentType } from "preact";
import { useState } from "preact/hooks";
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { useProjects } from "../core/projects";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, PageHead, Section, useApi } from "../core/ui";
import { TeamChatPanel, TeamLocksPanel, TeamMembersPanel, type TeamProjectRef } from "./teamchat";
import { TeamServerPanel } from "./teamserver";
import type { SharedRow } from "./teams";

export interface CollabStatus {
  shared: boolean;
  managed: boolean;
  share_mode: string;
  team_id: string;
  project_id: string;
  role: string;
  has_key: boolean;
  locking: boolean;
  connected: boolean;
  drive: string;
  has_git: boolean;
  cloud_synced: boolean;
  local_locks: Record<string, string> | null;
  channel: string;
  cloud_provider?: string;
  cloud_release_delay_seconds?: number;
}

export interface TeamSectionProps {
  project: string;
  status: CollabStatus;
}

function yesNo(on: boolean): string {
  return on ? t("team.yes") : t("team.no");
}

function Field({ name, label, value }: { name: string; label: string; value: string }) {
  return (
    <>
      <dt>{label}</dt>
      <dd data-field={name}>{value}</dd>
    </>
  );
}

function StatusSection({ status: s }: TeamSectionProps) {
  return (
    <Section title={t("team.status")}>
      <p data-field="shared" data-shared={s.shared ? "yes" : "no"}>
        {s.shared ? t("team.shared") : t("team.not_shared")}
      </p>
      <dl class="zv-kv">
        {s.shared ? (
          <>
            <Field name="team" label={t("team.f_team")} value={s.team_id} />
            <Field name="role" label={t("team.f_role")} value={s.role || "—"} />
            <Field name="share_mode" label={t("team.f_share_mode")} value={s.share_mode || "—"} />
            <Field name="connected" label={t("team.f_connected")} value={yesNo(s.connected)} />
            <Field name="has_key" label={t("team.f_key")} value={yesNo(s.has_key)} />
          </>
        ) : null}
        <Field name="locking" label={t("team.f_locking")} value={yesNo(s.locking)} />
        <Field name="drive" label={t("team.f_drive")} value={s.drive === "network" ? t("team.drive_network") : t("team.drive_local")} />
        <Field name="has_git" label={t("team.f_git")} value={yesNo(s.has_git)} />
        <Field name="cloud" label={t("team.f_cloud")} value={s.cloud_synced ? s.cloud_provider || t("team.yes") : t("team.no")} />
        {s.cloud_synced ? (
          <Field name="delay" label={t("team.f_delay")} value={t("team.delay_value", { n: String(s.cloud_release_delay_seconds ?? 0) })} />
        ) : null}
      </dl>
    </Section>
  );
}

function LeasesSection({ status: s }: TeamSectionProps) {
  const rows = Object.entries(s.local_locks ?? {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return (
    <Section title={t("team.leases")}>
      {rows.length === 0 ? (
        <p class="zv-muted" data-section="leases" data-field="none">
          {t("team.no_leases")}
        </p>
      ) : (
        <table class="zv-table" data-section="leases">
          <thead>
            <tr>
              <th>{t("team.f_path")}</th>
              <th>{t("team.f_agent")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map(([path, agent]) => (
              <tr key={path} data-lease={path}>
                <td class="zv-mono">{path}</td>
                <td data-field="agent">{agent}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Section>
  );
}

function TeamPanelsSection({ project }: TeamSectionProps) {
  const loaded = useApi<{ shared: SharedRow[] }>("/api/teams", {}, [], 60000);
  const projects = useProjects();
  const [picked, setPicked] = useState("");
  const list = projects.list && projects.list.kind === "ok" ? projects.list.data : [];
  const here = list.find((p) => p.id === project)?.path || "";
  return (
    <div data-section="team-project">
      <ApiView loaded={loaded}>
        {(v) => {
          const mapped = v.shared.filter((s) => s.has_path);
          const mine = mapped.filter((s) => s.path_local === here);
          const choices = mine.length > 0 ? mine : mapped;
          const row = choices.find((s) => s.team_id + "/" + s.project_id === picked) || (choices.length === 1 ? choices[0] : undefined);
          if (choices.length === 0)
            return (
              <p class="zv-muted" data-field="no-team">
                {t("teamchat.no_team_project")}
              </p>
            );
          const at: TeamProjectRef | undefined = row && { teamId: row.team_id, projectId: row.project_id, role: row.role };
          return (
            <>
              {choices.length > 1 && (
                <select data-field="team-project" value={picked} onChange={(e) => setPicked((e.currentTarget as HTMLSelectElement).value)}>
                  <option value="">{t("teamchat.pick")}</option>
                  {choices.map((s) => (
                    <option key={s.team_id + "/" + s.project_id} value={s.team_id + "/" + s.project_id}>
                      {s.team_name} · {s.name}
                    </option>
                  ))}
                </select>
              )}
              {at && (
                <div data-team={at.teamId} data-project={at.projectId}>
                  <TeamServerPanel team={at.teamId} />
                  <TeamMembersPanel at={at} />
                  <TeamLocksPanel at={at} />
                  <TeamChatPanel at={at} />
                </div>
              )}
            </>
          );
        }}
      </ApiView>
    </div>
  );
}

const sections: ComponentType<TeamSectionProps>[] = [StatusSection, TeamPanelsSection, LeasesSection];

function TeamPage({ project }: PageProps) {
  const loaded = useApi<CollabStatus>(projectPath(project, "collab"), {}, [project], 15000);
  return (
    <div class="zv-team" data-page="team">
      <PageHead title={t("team.title")} />
      <ApiView loaded={loaded}>
        {(s) => (
          <>
            {sections.map((S, i) => (
              <S key={i} project={project} status={s} />
            ))}
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("team", TeamPage);
