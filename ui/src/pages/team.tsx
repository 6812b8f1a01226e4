// The Team page of a project: which team project this project's folder is,
// then the team's server (pages/teamserver.tsx), its members, locks and chat
// (pages/teamchat.tsx). A project that is
// no team project's folder says so; with several candidates the person
// picks the team project.
import { useState } from "preact/hooks";
import { t } from "../core/lang";
import { useProjects } from "../core/projects";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, PageHead, useApi } from "../core/ui";
import { TeamChatPanel, TeamLocksPanel, TeamMembersPanel, type TeamProjectRef } from "./teamchat";
import { TeamServerPanel } from "./teamserver";

interface SharedRow {
  team_id: string;
  team_name: string;
  role: string;
  project_id: string;
  name: string;
  path_local: string;
  has_path: boolean;
}

function TeamPage({ project }: PageProps) {
  const loaded = useApi<{ shared: SharedRow[] }>("/api/teams", {}, [], 60000);
  const projects = useProjects();
  const [picked, setPicked] = useState("");
  const list = projects.list && projects.list.kind === "ok" ? projects.list.data : [];
  const here = list.find((p) => p.id === project)?.path || "";
  return (
    <div data-page="team">
      <PageHead title={t("team.title")} />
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

registerPage("team", TeamPage);
