// The Projects page's "Assigned by your teams": the adopted projects of the
// person's teams (GET /api/teams/assigned) with their state on this machine,
// a Join button that asks for the destination with the folder browser and
// calls POST /api/teams/clone-join (a progress display with the elapsed time
// while the clone runs, then the steps taken or the error), and Refresh
// (refresh=1: the team lists and hubs are asked again).
import { useEffect, useState } from "preact/hooks";
import { post, type ApiResult } from "../core/api";
import { duration } from "../core/format";
import { t } from "../core/lang";
import { refreshProjects } from "../core/projects";
import { ApiView, ErrorBox, ProgressBar, Section, useApi } from "../core/ui";
import { FolderBrowser } from "./projectsfolders";
import { tn } from "./searchtext";

interface AssignedRow {
  team_id?: string;
  team_name?: string;
  project_id?: string;
  name?: string;
  assigned?: boolean;
  manager?: boolean;
  state?: string;
  path_local?: string;
  needs_folder?: boolean;
  repository?: { provider?: string };
}

interface AssignedAnswer {
  projects?: AssignedRow[];
  errors?: { team_id?: string; message?: string }[];
}

interface JoinAnswer {
  path?: string;
  steps?: string[];
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

function stateText(state: string): string {
  if (state === "joined") return t("projects.assigned_state_joined");
  if (state === "to_clone") return t("projects.assigned_state_to_clone");
  return t("projects.assigned_state_available");
}

function stepText(step: string): string {
  const known = ["clone", "p4_workspace", "folder", "planning", "key"];
  return known.includes(step) ? t(`projects.assigned_step_${step}`) : step;
}

// The seconds since `since` while it is set, counted every second.
function useElapsed(since: number | null): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (since === null) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [since]);
  return since === null ? 0 : Math.max(0, (now - since) / 1000);
}

function AssignedItem({ row, onJoined }: { row: AssignedRow; onJoined: () => void }) {
  const [asking, setAsking] = useState(false);
  const [since, setSince] = useState<number | null>(null);
  const [result, setResult] = useState<ApiResult<JoinAnswer> | null>(null);
  const elapsed = useElapsed(since);
  const state = str(row.state);
  const joinable = state !== "joined" && (row.assigned || row.manager);
  const join = async (folder: string) => {
    setAsking(false);
    setResult(null);
    setSince(Date.now());
    const body: Record<string, string> = { team_id: str(row.team_id), project_id: str(row.project_id) };
    if (folder) body.folder = folder;
    const r = await post<JoinAnswer>("/api/teams/clone-join", body);
    setSince(null);
    setResult(r);
    if (r.kind === "ok") {
      refreshProjects();
      onJoined();
    }
  };
  return (
    <li class="zv-assigned-row" data-project={str(row.project_id)} data-team={str(row.team_id)} data-state={state}>
      <div class="zv-assigned-main">
        <span class="zv-muted" data-field="team">
          {str(row.team_name) || str(row.team_id)}
        </span>{" "}
        <strong data-field="name">{str(row.name) || str(row.project_id)}</strong>{" "}
        <span class="zv-badge" data-field="state">
          {stateText(state)}
        </span>{" "}
        <span class="zv-mono" data-field="where">
          {str(row.path_local) || t("projects.assigned_not_here")}
        </span>{" "}
        {joinable && since === null && !(result && result.kind === "ok") ? (
          <button
            type="button"
            data-action="join"
            onClick={() => {
              if (row.needs_folder === false) void join("");
              else setAsking(!asking);
            }}
          >
            {t("projects.assigned_join")}
          </button>
        ) : null}
      </div>
      {asking ? (
        <div class="zv-assigned-pick">
          <p class="zv-muted">{t("projects.assigned_pick")}</p>
          <FolderBrowser chooseLabel={t("projects.assigned_join_here")} onChoose={(p) => void join(p)} />
        </div>
      ) : null}
      {since !== null ? (
        <div data-field="progress">
          <ProgressBar label={tn("projects.assigned_joining", { elapsed: duration(elapsed) })} />
        </div>
      ) : null}
      {result && result.kind === "ok" ? (
        <p class="zv-ok" data-field="steps">
          {tn("projects.assigned_joined", {
            path: str(result.data?.path),
            steps: (Array.isArray(result.data?.steps) ? result.data.steps : []).map(stepText).join(", "),
          })}
        </p>
      ) : null}
      {result && result.kind !== "ok" ? (
        <div data-field="error">
          <ErrorBox message={result.kind === "session" ? t("session.title") : result.message} />
        </div>
      ) : null}
    </li>
  );
}

export function AssignedProjects() {
  const [asks, setAsks] = useState(0);
  const [fresh, setFresh] = useState(false);
  const loaded = useApi<AssignedAnswer>("/api/teams/assigned", { query: fresh ? { refresh: "1" } : undefined }, [asks, fresh]);
  return (
    <Section title={t("projects.assigned_title")}>
      <div class="zv-assigned" data-section="assigned">
        <p>
          <button
            type="button"
            data-action="refresh-assigned"
            onClick={() => {
              setFresh(true);
              setAsks((n) => n + 1);
            }}
          >
            {t("projects.assigned_refresh")}
          </button>
        </p>
        <ApiView loaded={loaded}>
          {(d) => {
            const rows = Array.isArray(d?.projects) ? d.projects : [];
            const errors = Array.isArray(d?.errors) ? d.errors : [];
            return (
              <>
                {errors.map((e) => (
                  <p class="zv-warn" data-field="hub-error" key={str(e.team_id)}>
                    {tn("projects.assigned_hub_error", { team: str(e.team_id), message: str(e.message) })}
                  </p>
                ))}
                {rows.length === 0 ? (
                  <p class="zv-muted" data-field="assigned-empty">
                    {t("projects.assigned_empty")}
                  </p>
                ) : (
                  <ul class="zv-assigned-list">
                    {rows.map((r) => (
                      <AssignedItem key={`${str(r.team_id)}/${str(r.project_id)}`} row={r} onJoined={() => setFresh(false)} />
                    ))}
                  </ul>
                )}
              </>
            );
          }}
        </ApiView>
      </div>
    </Section>
  );
}
