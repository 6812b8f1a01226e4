// The pieces the Usage page and the manager's team costs share: the types of
// the costs view, money and token texts, the daily bar chart (cost as bars,
// tokens as a line over the same days) and the budget gauge.
import { num } from "../core/format";
import { t } from "../core/lang";

export interface Tokens {
  input: number;
  output: number;
  cache_write: number;
  cache_write_1h?: number;
  cache_read: number;
  reasoning?: number;
}

export interface Sums {
  key: string;
  label?: string;
  tokens: Tokens;
  total_tokens: number;
  api_equiv_usd: number;
  real_usd: number;
  sessions: number;
  messages: number;
  limit_hits: number;
}

export interface PlanFit {
  member: string;
  tool: string;
  plan: string;
  plan_name: string;
  monthly_usd: number;
  api_equiv_per_month: number;
  verdict: string;
  suggest_plan?: string;
}

export interface Budget {
  monthly_usd: number;
  basis: string;
  alert_pct: number;
  month_to_date_usd: number;
  pct: number;
  state: string;
  month: string;
}

export interface CostsView {
  from: string;
  to: string;
  days: number;
  totals: Omit<Sums, "key">;
  plans_usd: number;
  by_member: Sums[];
  by_tool: Sums[];
  by_model: Sums[];
  by_project: Sums[];
  by_day: Sums[];
  plan_fit: PlanFit[] | null;
  unpriced_models?: string[];
  budget?: Budget;
}

export const usd = (v: number) => `$${num(v, { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;

// "1.2k", "4.5M", "1.23B".
export function shortTokens(n: number): string {
  if (n > 999_999_999) return `${(n / 1e9).toFixed(2)}B`;
  if (n > 999_999) return `${(n / 1e6).toFixed(1)}M`;
  if (n < 1000) return String(n);
  return `${(n / 1000).toFixed(1)}k`;
}

// The days of the period, each with its cost bar and its token point; days
// without usage stand at zero.
export function DailyChart({ view }: { view: CostsView }) {
  const byDay = new Map(view.by_day.map((d) => [d.key, d]));
  const days: string[] = [];
  for (let d = new Date(`${view.from}T12:00:00`); days.length < 400; d.setDate(d.getDate() + 1)) {
    const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    if (key > view.to) break;
    days.push(key);
  }
  const w = 600;
  const h = 160;
  const pad = 4;
  const maxCost = Math.max(0.01, ...days.map((k) => byDay.get(k)?.api_equiv_usd ?? 0));
  const maxTok = Math.max(1, ...days.map((k) => byDay.get(k)?.total_tokens ?? 0));
  const step = (w - 2 * pad) / Math.max(1, days.length);
  const bar = Math.max(1, step * 0.7);
  const points = days
    .map((k, i) => {
      const v = byDay.get(k)?.total_tokens ?? 0;
      return `${(pad + i * step + step / 2).toFixed(1)},${(h - pad - (v / maxTok) * (h - 2 * pad)).toFixed(1)}`;
    })
    .join(" ");
  return (
    <figure class="zv-usage-chart" data-section="chart">
      <svg viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" role="img" aria-label={t("usage.chart")} style="width:100%;height:160px">
        {days.map((k, i) => {
          const d = byDay.get(k);
          const c = d?.api_equiv_usd ?? 0;
          const bh = (c / maxCost) * (h - 2 * pad);
          return (
            <rect key={k} data-day={k} x={pad + i * step + (step - bar) / 2} y={h - pad - bh} width={bar} height={bh} fill="var(--zv-accent, #4a7bd0)">
              <title>{`${k}: ${usd(c)} · ${shortTokens(d?.total_tokens ?? 0)} ${t("usage.tokens")}`}</title>
            </rect>
          );
        })}
        <polyline points={points} fill="none" stroke="var(--zv-warn, #d08a2a)" stroke-width="2" />
      </svg>
      <figcaption class="zv-muted">
        {t("usage.chart_legend", { max: usd(maxCost), tokens: shortTokens(maxTok) })}
      </figcaption>
    </figure>
  );
}

// A month's spend against the budget: the bar fills to the percent, coloured
// by state; the alert level is marked.
export function BudgetGauge({ b }: { b: Budget }) {
  const pct = Math.max(0, Math.min(100, b.pct));
  const colour = b.state === "over" ? "#c0392b" : b.state === "warn" ? "#d08a2a" : "#3a9d5d";
  return (
    <div data-section="budget-gauge" data-state={b.state}>
      <svg viewBox="0 0 100 8" preserveAspectRatio="none" style="width:100%;height:14px" role="img" aria-label={t("usage.budget")}>
        <rect x="0" y="0" width="100" height="8" fill="#ddd" />
        <rect x="0" y="0" width={pct} height="8" fill={colour} />
        <line x1={b.alert_pct} x2={b.alert_pct} y1="0" y2="8" stroke="#333" stroke-width="0.6" />
      </svg>
      <p data-field="budget-text">
        {t("usage.budget_line", { month: b.month, spent: usd(b.month_to_date_usd), budget: usd(b.monthly_usd), pct: String(b.pct) })}
      </p>
    </div>
  );
}

export function SumsTable({ rows, name, first }: { rows: Sums[]; name: string; first: string }) {
  if (!rows.length) return <p class="zv-muted">{t("usage.none")}</p>;
  return (
    <table class="zv-table" data-section={name}>
      <thead>
        <tr>
          <th>{first}</th>
          <th>{t("usage.f_input")}</th>
          <th>{t("usage.f_output")}</th>
          <th>{t("usage.f_cache")}</th>
          <th>{t("usage.f_total")}</th>
          <th>{t("usage.f_cost")}</th>
          <th>{t("usage.f_sessions")}</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.key} data-key={r.key}>
            <td>{r.label || r.key || t("usage.no_project")}</td>
            <td data-field="input" data-value={r.tokens.input}>{num(r.tokens.input)}</td>
            <td data-field="output">{num(r.tokens.output)}</td>
            <td data-field="cache">{num(r.tokens.cache_read + r.tokens.cache_write + (r.tokens.cache_write_1h ?? 0))}</td>
            <td data-field="total" data-value={r.total_tokens}>{num(r.total_tokens)}</td>
            <td data-field="cost" data-value={r.api_equiv_usd}>{usd(r.api_equiv_usd)}</td>
            <td data-field="sessions">{r.sessions}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
