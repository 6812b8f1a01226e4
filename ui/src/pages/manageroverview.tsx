// The Manager page's day at a glance: how many members worked with agents
// today and which agents, the open and finished tasks, the tasks at risk
// grouped by their member with the planned share beside the real one as two
// bars, the blockers of the latest standup day, today's refused locks and
// today's and this month's costs against the budget. The server's refusal
// (no team, not an owner or admin) is shown as it answers.
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { ApiView, ProgressBar, Section, useApi } from "../core/ui";
import { pctFraction, risksByMember, type RiskTask } from "./manageroverviewdata";
import { usd } from "./usagechart";


interface Blocker {
  member: string;
  day: string;
  text: string;
}

interface Costs {
  real_usd: number;
  api_equiv_usd: number;
}

export interface OverviewView {
  day: string;
  team_name: string;
  project_name: string;
  members_total: number;
  members_active: number;
  agents_active: string[];
  tasks_open: number;
  tasks_done: number;
  tasks_at_risk: RiskTask[];
  blockers_day: string;
  blockers: Blocker[];
  refusals_today: number;
  cost_today: Costs;
  cost_month: Costs;
  budget: { monthly_usd: number; month_to_date_usd: number; pct: number; state: string; month: string };
  planning_source: string;
  on_hub: boolean;
}

function Bars({ task }: { task: RiskTask }) {
  return (
    <li data-task={task.key} data-reason={task.reason}>
      <p>
        <span class="zv-mono">{task.key}</span> {task.title} <span class="zv-tag" data-field="reason">{t(`manager.overview_${task.reason}`)}</span>
      </p>
      <div class="zv-overview-bar" data-bar="planned">
        <span class="zv-muted">{t("manager.overview_planned", { pct: String(task.planned_pct) })}</span>
        <ProgressBar fraction={pctFraction(task.planned_pct)} label={t("manager.overview_planned", { pct: String(task.planned_pct) })} />
      </div>
      <div class="zv-overview-bar" data-bar="real">
        <span class="zv-muted">{t("manager.overview_real", { pct: String(task.real_pct) })}</span>
        <ProgressBar fraction={pctFraction(task.real_pct)} label={t("manager.overview_real", { pct: String(task.real_pct) })} />
      </div>
    </li>
  );
}

function Body({ v }: { v: OverviewView }) {
  return (
    <div data-section="overview" data-day={v.day}>
      <p data-field="members">{t("manager.overview_members", { active: String(v.members_active), total: String(v.members_total) })}</p>
      <p data-field="agents">
        {v.agents_active.length ? t("manager.overview_agents", { agents: v.agents_active.join(", ") }) : t("manager.overview_no_agents")}
      </p>
      <p data-field="tasks">{t("manager.overview_tasks", { open: String(v.tasks_open), done: String(v.tasks_done) })}</p>
      <p data-field="refusals">{t("manager.overview_refusals", { n: String(v.refusals_today) })}</p>
      <p data-field="costs">
        {t("manager.overview_costs", { today: usd(v.cost_today.api_equiv_usd), month: usd(v.cost_month.api_equiv_usd) })}
        {v.budget.monthly_usd > 0 ? ` · ${t("manager.overview_budget", { pct: String(v.budget.pct), budget: usd(v.budget.monthly_usd) })}` : ""}
      </p>
      <h3>{t("manager.overview_at_risk")}</h3>
      {v.tasks_at_risk.length ? (
        <div data-section="at-risk">
          {risksByMember(v.tasks_at_risk).map(([who, tasks]) => (
            <div key={who} data-member={who}>
              <h4>{who || t("manager.unassigned")}</h4>
              <ul>
                {tasks.map((x) => (
                  <Bars key={x.key} task={x} />
                ))}
              </ul>
            </div>
          ))}
        </div>
      ) : (
        <p class="zv-muted" data-field="no-risk">
          {t("manager.overview_no_risk")}
        </p>
      )}
      <h3>{v.blockers_day ? t("manager.overview_blockers_of", { day: v.blockers_day }) : t("manager.overview_blockers")}</h3>
      {v.blockers.length ? (
        <ul data-section="blockers">
          {v.blockers.map((b, i) => (
            <li key={i} data-member={b.member}>
              <strong>{b.member || "—"}</strong>: {b.text}
            </li>
          ))}
        </ul>
      ) : (
        <p class="zv-muted" data-field="no-blockers">
          {t("manager.overview_no_blockers")}
        </p>
      )}
    </div>
  );
}

export function ManagerOverview({ project }: { project: string }) {
  const loaded = useApi<OverviewView>(projectPath(project, "manager/overview"), {}, [project], 60000);
  return (
    <Section title={t("manager.overview_title")}>
      <ApiView loaded={loaded}>{(v) => <Body v={v} />}</ApiView>
    </Section>
  );
}
