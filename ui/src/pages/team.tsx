// Team: the team a shared project belongs to. For now the page holds the
// "Server" panel (teamserver.tsx); a project of no team says so.
import { t } from "../core/lang";
import { useProjects } from "../core/projects";
import { registerPage, type PageProps } from "../core/registry";
import { PageHead } from "../core/ui";
import { TeamServerPanel } from "./teamserver";

function TeamPage({ project }: PageProps) {
  const { list } = useProjects();
  const entry = list?.kind === "ok" ? list.data.find((p) => p.id === project) : undefined;
  const team = typeof entry?.team_id === "string" ? entry.team_id : "";
  return (
    <div class="zv-team">
      <PageHead title={t("team.title")} />
      {team ? (
        <TeamServerPanel team={team} />
      ) : (
        <p class="zv-muted" data-field="no-team">
          {list === undefined ? "" : t("teamserver.no_team")}
        </p>
      )}
    </div>
  );
}

registerPage("team", TeamPage);
