// History: usage. The AI tools' token usage and its API-equivalent cost as the
// daemon read them from the tools' own logs: a period (last N days, a month
// or from/to), all projects or this one, the totals, a bar chart of the daily
// cost with the tokens as a line, the tables by tool, model and project, the
// plan fit, the collection switch and "Refresh now" (one collection pass,
// with its progress while it runs), the user's own price rows (add, replace,
// delete), the usage policy with today's tokens against its daily caps, and the wipe of this machine's usage data behind a confirmation that
// names what goes.
import { useState } from "preact/hooks";
import { api, post } from "../core/api";
import { num } from "../core/format";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";
import { InsightsTab, LimitsTab, PatternTab, type UsageTab } from "./usage/tabs";
import { type CostsView, DailyChart, SumsTable, shortTokens, usd } from "./usagechart";
import { PolicyBlock, type PolicyView } from "./usagepolicy";

interface RunResult {
  at: string;
  ms: number;
  files_read: number;
  records: number;
  days_rebuilt: number;
  error?: string;
  disabled?: boolean;
}

interface OwnView {
  member: string;
  project_id: string;
  view: CostsView;
  settings: { enabled: boolean; updated_at: string };
  last_run: RunResult | null;
  tools: { tool: string; label: string; found: boolean; kind: string }[];
  prices_checked: string;
  hooks_line: string;
  tool_labels?: Record<string, string>;
  policy?: PolicyView;
}

interface Price {
  model: string;
  provider: string;
  input: number;
  output: number;
  cache_write?: number;
  cache_write_1h?: number;
  cache_read?: number;
  custom?: boolean;
}

type Period = { mode: "days"; days: string } | { mode: "month"; month: string } | { mode: "range"; from: string; to: string };

function periodQuery(p: Period): Record<string, string> {
  if (p.mode === "days") return { days: p.days };
  if (p.mode === "month") return p.month ? { month: p.month } : {};
  return p.to ? { from: p.from, to: p.to } : { from: p.from };
}

function errText(r: { kind: string; message?: string }): string {
  return r.kind === "absent" ? t("api.absent") : r.message || "";
}

function Prices({ onChange }: { onChange: () => void }) {
  const loaded = useApi<{ prices: Price[]; checked: string }>("/api/usage/prices", {}, []);
  const [model, setModel] = useState("");
  const [input, setInput] = useState("");
  const [output, setOutput] = useState("");
  const [cacheRead, setCacheRead] = useState("");
  const [error, setError] = useState("");
  const save = async () => {
    setError("");
    const body: Record<string, unknown> = { model };
    for (const [k, v] of [["input", input], ["output", output], ["cache_read", cacheRead]] as const) if (v.trim() !== "") body[k] = Number(v);
    const r = await post("/api/usage/prices", body);
    if (r.kind !== "ok") return setError(errText(r));
    setModel("");
    setInput("");
    setOutput("");
    setCacheRead("");
    loaded.reload();
    onChange();
  };
  const remove = async (m: string) => {
    const r = await api("/api/usage/prices", { method: "DELETE", query: { model: m } });
    if (r.kind !== "ok") setError(errText(r));
    loaded.reload();
    onChange();
  };
  return (
    <Section title={t("usage.prices")}>
      <p class="zv-muted">{t("usage.prices_about")}</p>
      <form
        data-section="price-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <input name="model" placeholder={t("usage.f_model")} value={model} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
        <input name="input" inputMode="decimal" placeholder={t("usage.f_input")} value={input} onInput={(e) => setInput((e.target as HTMLInputElement).value)} />
        <input name="output" inputMode="decimal" placeholder={t("usage.f_output")} value={output} onInput={(e) => setOutput((e.target as HTMLInputElement).value)} />
        <input name="cache_read" inputMode="decimal" placeholder={t("usage.f_cache_read")} value={cacheRead} onInput={(e) => setCacheRead((e.target as HTMLInputElement).value)} />
        <button type="submit" data-action="save-price">
          {t("usage.save_price")}
        </button>
      </form>
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={loaded}>
        {(v) => {
          const own = v.prices.filter((p) => p.custom);
          return own.length === 0 ? (
            <p class="zv-muted" data-field="no-prices">
              {t("usage.no_prices", { date: v.checked })}
            </p>
          ) : (
            <table class="zv-table" data-section="prices">
              <thead>
                <tr>
                  <th>{t("usage.f_model")}</th>
                  <th>{t("usage.f_input")}</th>
                  <th>{t("usage.f_output")}</th>
                  <th>{t("usage.f_cache_read")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {own.map((p) => (
                  <tr key={p.model} data-model={p.model}>
                    <td class="zv-mono">{p.model}</td>
                    <td>{p.input}</td>
                    <td>{p.output}</td>
                    <td>{p.cache_read ?? 0}</td>
                    <td>
                      <button type="button" data-action="delete-price" onClick={() => void remove(p.model)}>
                        {t("usage.delete")}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          );
        }}
      </ApiView>
    </Section>
  );
}

function UsagePage({ project }: PageProps) {
  const [period, setPeriod] = useState<Period>({ mode: "days", days: "30" });
  const [scope, setScope] = useState<"all" | "project">("all");
  const query = { ...periodQuery(period), ...(scope === "project" && project ? { project } : {}) };
  const loaded = useApi<OwnView>("/api/usage", { query }, [JSON.stringify(query)]);
  const [running, setRunning] = useState(false);
  const [run, setRun] = useState<RunResult | null>(null);
  const [error, setError] = useState("");
  const [confirmWipe, setConfirmWipe] = useState(false);
  const [tab, setTab] = useState<"costs" | UsageTab>("costs");
  const refresh = async () => {
    setRunning(true);
    setError("");
    const r = await post<{ ok: boolean; run: RunResult }>("/api/usage/refresh", {});
    setRunning(false);
    if (r.kind === "ok") {
      setRun(r.data.run);
      if (r.data.run.error) setError(r.data.run.error);
    } else setError(errText(r));
    loaded.reload();
  };
  const toggle = async (enabled: boolean) => {
    const r = await post("/api/usage/settings", { enabled });
    if (r.kind !== "ok") setError(errText(r));
    loaded.reload();
  };
  const wipe = async () => {
    setConfirmWipe(false);
    const r = await api("/api/usage", { method: "DELETE" });
    if (r.kind !== "ok") setError(errText(r));
    loaded.reload();
  };
  return (
    <div class="zv-usage">
      <PageHead title={t("usage.title")}>
        <button type="button" data-action="refresh" disabled={running} onClick={refresh}>
          {running ? t("usage.refreshing") : t("usage.refresh")}
        </button>
      </PageHead>
      <p class="zv-muted">{t("usage.about")}</p>
      <div data-section="period" class="zv-row">
        <select
          name="mode"
          value={period.mode}
          onChange={(e) => {
            const mode = (e.target as HTMLSelectElement).value;
            const today = new Date().toISOString().slice(0, 10);
            setPeriod(mode === "month" ? { mode, month: today.slice(0, 7) } : mode === "range" ? { mode, from: today, to: today } : { mode: "days", days: "30" });
          }}
        >
          <option value="days">{t("usage.p_days")}</option>
          <option value="month">{t("usage.p_month")}</option>
          <option value="range">{t("usage.p_range")}</option>
        </select>
        {period.mode === "days" ? (
          <select name="days" value={period.days} onChange={(e) => setPeriod({ mode: "days", days: (e.target as HTMLSelectElement).value })}>
            {["1", "7", "30", "90", "366"].map((d) => (
              <option key={d} value={d}>
                {t("usage.n_days", { n: d })}
              </option>
            ))}
          </select>
        ) : period.mode === "month" ? (
          <input type="month" name="month" value={period.month} onChange={(e) => setPeriod({ mode: "month", month: (e.target as HTMLInputElement).value })} />
        ) : (
          <>
            <input type="date" name="from" value={period.from} onChange={(e) => setPeriod({ ...period, from: (e.target as HTMLInputElement).value })} />
            <input type="date" name="to" value={period.to} onChange={(e) => setPeriod({ ...period, to: (e.target as HTMLInputElement).value })} />
          </>
        )}
        <select name="scope" value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value as "all" | "project")}>
          <option value="all">{t("usage.all_projects")}</option>
          {project ? <option value="project">{t("usage.this_project")}</option> : null}
        </select>
      </div>
      {running ? (
        <p data-field="progress" class="zv-loading">
          {t("usage.running")}
        </p>
      ) : null}
      {run && !running ? (
        <p data-field="run">
          {t("usage.run_line", { files: String(run.files_read), records: String(run.records), days: String(run.days_rebuilt), ms: String(run.ms) })}
        </p>
      ) : null}
      {error ? <ErrorBox message={error} /> : null}
      <nav class="zv-tabs" aria-label={t("usage.title")} data-section="tabs">
        {(["costs", "insights", "pattern", "limits"] as const).map((id) => (
          <button type="button" key={id} data-tab={id} aria-pressed={tab === id} onClick={() => setTab(id)}>
            {t(`usagetabs.tab_${id}`)}
          </button>
        ))}
      </nav>
      {tab === "insights" ? <InsightsTab query={query} /> : tab === "pattern" ? <PatternTab query={query} /> : tab === "limits" ? <LimitsTab query={query} /> : null}
      {tab !== "costs" ? null : (
      <>
      <ApiView loaded={loaded}>
        {(v) => {
          const tot = v.view.totals;
          return (
            <>
              <p data-section="switch">
                <label>
                  <input type="checkbox" name="enabled" checked={v.settings.enabled} onChange={(e) => void toggle((e.target as HTMLInputElement).checked)} />{" "}
                  {v.settings.enabled ? t("usage.on") : t("usage.off")}
                </label>
                {v.last_run ? (
                  <span class="zv-muted">
                    {" · "}
                    {t("usage.last_run")} <Time value={v.last_run.at} />
                  </span>
                ) : null}
              </p>
              <div data-section="totals" class="zv-cards">
                <span data-field="cost" data-value={tot.api_equiv_usd}>
                  <strong>{usd(tot.api_equiv_usd)}</strong> {t("usage.api_equiv")}
                </span>
                {" · "}
                <span data-field="tokens" data-value={tot.total_tokens} title={num(tot.total_tokens)}>
                  <strong>{shortTokens(tot.total_tokens)}</strong> {t("usage.tokens")}
                </span>
                {" · "}
                <span data-field="sessions" data-value={tot.sessions}>
                  {t("usage.n_sessions", { n: String(tot.sessions) })}
                </span>
                {tot.limit_hits ? <span data-field="limits"> · {t("usage.n_limits", { n: String(tot.limit_hits) })}</span> : null}
              </div>
              <p class="zv-muted" data-field="range">
                {v.view.from} → {v.view.to}
              </p>
              {v.policy ? <PolicyBlock policy={v.policy} labels={v.tool_labels} /> : null}
              <DailyChart view={v.view} />
              <Section title={t("usage.by_tool")}>
                <SumsTable rows={v.view.by_tool} name="by-tool" first={t("usage.f_tool")} />
              </Section>
              <Section title={t("usage.by_model")}>
                <SumsTable rows={v.view.by_model} name="by-model" first={t("usage.f_model")} />
              </Section>
              {scope === "all" ? (
                <Section title={t("usage.by_project")}>
                  <SumsTable rows={v.view.by_project} name="by-project" first={t("usage.f_project")} />
                </Section>
              ) : null}
              {v.view.plan_fit && v.view.plan_fit.length ? (
                <Section title={t("usage.plan_fit")}>
                  <table class="zv-table" data-section="plan-fit">
                    <tbody>
                      {v.view.plan_fit.map((p) => (
                        <tr key={`${p.member}|${p.tool}`} data-tool={p.tool}>
                          <td>{p.tool}</td>
                          <td>{p.plan_name || "—"}</td>
                          <td>{t("usage.per_month", { usd: usd(p.api_equiv_per_month) })}</td>
                          <td data-field="verdict">{t(`usage.v_${p.verdict}`)}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </Section>
              ) : null}
              {v.view.unpriced_models && v.view.unpriced_models.length ? (
                <p class="zv-muted" data-field="unpriced">
                  {t("usage.unpriced", { models: v.view.unpriced_models.join(", ") })}
                </p>
              ) : null}
              <p class="zv-muted" data-field="hooks">
                {v.hooks_line}
              </p>
            </>
          );
        }}
      </ApiView>
      <Prices onChange={loaded.reload} />
      <Section title={t("usage.wipe")}>
        {confirmWipe ? (
          <div data-section="wipe-confirm">
            <p>{t("usage.wipe_what")}</p>
            <button type="button" data-action="wipe-yes" onClick={wipe}>
              {t("usage.wipe_yes")}
            </button>{" "}
            <button type="button" data-action="wipe-no" onClick={() => setConfirmWipe(false)}>
              {t("usage.cancel")}
            </button>
          </div>
        ) : (
          <button type="button" data-action="wipe" onClick={() => setConfirmWipe(true)}>
            {t("usage.wipe")}
          </button>
        )}
      </Section>
      </>
      )}
    </div>
  );
}

registerPage("usage", UsagePage);
