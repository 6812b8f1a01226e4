// Beside a project: the manager. For the team's owner and admins, the
// summary (managersummary), then one row per team member from the planner view: their tasks with the counts by status
// and the tasks still to send, the files they worked on lately, and their
// last activity as a relative time; the tasks of nobody last. Anyone else
// sees the server's refusal instead of the page. Below, the company-hub
// connections with the planning source (managerconnections), the team costs
// with the monthly budget (managercosts) and the standup reports
// (managerstandups). The page's sections are one flat list.
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { ErrorBox, Loading, PageHead, Section, Time, useApi } from "../core/ui";
import { registerPage, type PageProps } from "../core/registry";
import { ManagerConnections } from "./managerconnections";
import { ManagerCosts } from "./managercosts";
import { ManagerMembers } from "./managermembers";
import { Standups } from "./managerstandups";
import { ManagerSummary, type Summary } from "./managersummary";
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

function Planner({ project }: { project: string }) {
  const loaded = useApi<Planner>(projectPath(project, "manager/planner"), {}, [project], 30000);
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok") return <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  const v = r.data;
  return (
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

// The refusal of the summary, in the page's language when it is the admins' one.
function refusal(r: { status: number; message: string }): string {
  return r.status === 403 && r.message === adminOnly ? t("manager.admin_only") : r.message;
}

const adminOnly = "The Manager is for the team owner and admins.";

function ManagerPage({ project }: PageProps) {
  const summary = useApi<Summary>(projectPath(project, "manager"), {}, [project]);
  const r = summary.result;
  const head = <PageHead title={t("manager.title")} />;
  if (r === undefined) return <Loading />;
  // No team, not a member or not an admin: the one refusal, nothing else.
  if (r.kind !== "ok")
    return (
      <div class="zv-manager">
        {head}
        <div data-field="refused">
          <ErrorBox message={r.kind === "error" ? refusal(r) : r.kind === "absent" ? t("api.absent") : r.message} />
        </div>
      </div>
    );
  return (
    <div class="zv-manager">
      {head}
      <ManagerSummary s={r.data} />
      <Planner project={project} />
      <ManagerOverview project={project} />
      <ManagerConnections project={project} onChanged={summary.reload} />
      <ManagerMembers project={project} />
      <ManagerCosts project={project} />
      <Standups project={project} />
      <ManagerReview project={project} />
    </div>
  );
}

registerPage("manager", ManagerPage);
