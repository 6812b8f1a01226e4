// Beside a project: the manager. For the team's owner and admins, one row per
// team member from the planner view: their tasks with the counts by status
// and the tasks still to send, the files they worked on lately, and their
// last activity as a relative time; the tasks of nobody last. Anyone else
// sees the server's refusal. Below, the team costs with the monthly budget
// (managercosts) and the standup reports (managerstandups).
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { ErrorBox, Loading, PageHead, Section, Time, useApi } from "../core/ui";
import { registerPage, type PageProps } from "../core/registry";
import { ManagerCosts } from "./managercosts";
import { Standups } from "./managerstandups";
import { ManagerOverview } from "./manageroverview";
import { ManagerReview } from "./managerreview";

interface RowTask {
  id: string;
  key: string;
  title: string;
  status: string;
  pending_send?: boolean;
}

interface MemberRow {
  email: string;
  name?: string;
  role?: string;
  last_activity: string;
  files: string[];
  tasks: RowTask[];
  open: number;
  proposed: number;
  sent_back: number;
  done: number;
  pending: number;
}

interface Planner {
  members: MemberRow[];
  pending: number;
  me: string;
}

const zeroTime = "0001-01-01T00:00:00Z";

function Member({ row }: { row: MemberRow }) {
  const who = row.email ? (row.name ? `${row.name} <${row.email}>` : row.email) : t("manager.unassigned");
  return (
    <Section title={who}>
      <div data-member={row.email}>
        <p class="zv-muted">
          {row.role ? <span data-field="role">{row.role} · </span> : null}
          {t("manager.last_activity")}: <span data-field="last">{row.last_activity === zeroTime ? "—" : <Time value={row.last_activity} />}</span>
        </p>
        <p data-field="counts">
          {t("plan.s_open")} {row.open} · {t("plan.s_proposed_done")} {row.proposed} · {t("plan.s_sent_back")} {row.sent_back} · {t("plan.s_done")} {row.done}
          {row.pending ? ` · ${t("plan.pending")} ${row.pending}` : ""}
        </p>
        {row.tasks.length ? (
          <ul data-section="member-tasks">
            {row.tasks.map((x) => (
              <li key={x.id} data-key={x.key}>
                <span class="zv-mono">{x.key}</span> {x.title} <span class="zv-tag">{t(`plan.s_${x.status}`)}</span>
                {x.pending_send ? <span class="zv-tag"> {t("plan.pending")}</span> : null}
              </li>
            ))}
          </ul>
        ) : (
          <p class="zv-muted">{t("plan.none")}</p>
        )}
        {row.files.length ? (
          <>
            <h4>{t("manager.files")}</h4>
            <ul data-section="member-files" class="zv-mono">
              {row.files.map((f) => (
                <li key={f} data-file={f}>
                  {f}
                </li>
              ))}
            </ul>
          </>
        ) : null}
      </div>
    </Section>
  );
}

function ManagerPage({ project }: PageProps) {
  const loaded = useApi<Planner>(projectPath(project, "manager/planner"), {}, [project], 30000);
  const r = loaded.result;
  const head = <PageHead title={t("manager.title")} />;
  if (r === undefined) return <Loading />;
  // A project of no team: the one refusal, nothing else to show.
  if (r.kind === "error" && r.code === "not_team_project")
    return (
      <div class="zv-manager">
        {head}
        <ErrorBox message={r.message} />
      </div>
    );
  let planner;
  if (r.kind !== "ok") planner = <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  else {
    const v = r.data;
    planner = (
      <>
        <p class="zv-muted" data-field="pending">
          {v.me} · {t("manager.pending", { n: String(v.pending) })}
        </p>
        <div data-section="members">
          {v.members.map((m) => (
            <Member key={m.email} row={m} />
          ))}
        </div>
      </>
    );
  }
  return (
    <div class="zv-manager">
      {head}
      {planner}
      {r.kind === "ok" ? <ManagerCosts project={project} /> : null}
      <ManagerOverview project={project} />
      <Standups project={project} />
      <ManagerReview project={project} />
    </div>
  );
}

registerPage("manager", ManagerPage);
