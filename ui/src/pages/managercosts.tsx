// The manager's team costs of a team project: the period's totals and the
// rows by member and by model from every member's shared figures, this
// month's spend against the monthly AI budget as a gauge, and the budget form
// (owners and admins), the team's usage policy, the members against the
// daily caps with the reshare button. The server's refusal (no team, not an admin) is shown
// as it answers.
import { useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { ApiView, ErrorBox, Section, useApi } from "../core/ui";
import { BudgetGauge, type CostsView, SumsTable, shortTokens, usd } from "./usagechart";
import { PolicyBlock, type PolicyView, UsageMembers } from "./usagepolicy";

interface ManagerCosts {
  team_name: string;
  view: CostsView;
  people: { email: string; name?: string; role?: string }[];
  tool_labels?: Record<string, string>;
  policy: PolicyView | null;
}

export function ManagerCosts({ project }: { project: string }) {
  const loaded = useApi<ManagerCosts>(projectPath(project, "manager/costs"), { query: { days: 30 } }, [project]);
  const [monthly, setMonthly] = useState("");
  const [basis, setBasis] = useState("real");
  const [alert, setAlert] = useState("80");
  const [error, setError] = useState("");
  const save = async () => {
    setError("");
    const r = await post(projectPath(project, "manager/costs/budget"), {
      monthly_usd: Number(monthly || "0"),
      basis,
      alert_pct: Number(alert || "0"),
    });
    if (r.kind !== "ok") setError(r.kind === "absent" ? t("api.absent") : r.message);
    loaded.reload();
  };
  return (
    <Section title={t("usage.team_costs")}>
      <ApiView loaded={loaded}>
        {(v) => (
          <div data-section="team-costs">
            <p data-field="team-totals">
              <strong>{usd(v.view.totals.api_equiv_usd)}</strong> {t("usage.api_equiv")} · {shortTokens(v.view.totals.total_tokens)} {t("usage.tokens")}
            </p>
            {v.view.budget && v.view.budget.monthly_usd > 0 ? (
              <BudgetGauge b={v.view.budget} />
            ) : (
              <p class="zv-muted" data-field="no-budget">
                {t("usage.no_budget")}
              </p>
            )}
            <SumsTable rows={v.view.by_member} name="team-by-member" first={t("usage.f_member")} />
            <SumsTable rows={v.view.by_model} name="team-by-model" first={t("usage.f_model")} />
            <form
              data-section="budget-form"
              onSubmit={(e) => {
                e.preventDefault();
                void save();
              }}
            >
              <label>
                {t("usage.b_monthly")} <input name="monthly_usd" inputMode="decimal" value={monthly} onInput={(e) => setMonthly((e.target as HTMLInputElement).value)} />
              </label>{" "}
              <label>
                {t("usage.b_basis")}{" "}
                <select name="basis" value={basis} onChange={(e) => setBasis((e.target as HTMLSelectElement).value)}>
                  <option value="real">{t("usage.basis_real")}</option>
                  <option value="api">{t("usage.basis_api")}</option>
                </select>
              </label>{" "}
              <label>
                {t("usage.b_alert")} <input name="alert_pct" inputMode="numeric" value={alert} onInput={(e) => setAlert((e.target as HTMLInputElement).value)} />
              </label>{" "}
              <button type="submit" data-action="save-budget">
                {t("usage.b_save")}
              </button>
            </form>
            {error ? <ErrorBox message={error} /> : null}
            {v.policy ? <PolicyBlock policy={v.policy} labels={v.tool_labels} /> : null}
            <UsageMembers project={project} labels={v.tool_labels} />
          </div>
        )}
      </ApiView>
    </Section>
  );
}
