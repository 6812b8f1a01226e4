// The analysis tabs of the Usage page over the same period and project as
// the costs: Insights (today/7/30-day totals, the early spend of resumed
// Claude Code sessions that started from memory against those that did not,
// drawn as two bars with their counts, and the period's sessions), Pattern
// (the weekday-by-hour heat grid per tool as shaded cells, daily and hourly
// token bars, the plan-limit events on a time line and the Codex rate-limit
// windows as gauges) and Limits (limit hits per session, day and model).
import { num } from "../../core/format";
import { t } from "../../core/lang";
import { ApiView, Section, Time, useApi } from "../../core/ui";
import { type Tokens, shortTokens, usd } from "../usagechart";

interface SumsOut {
  total_tokens: number;
  api_equiv_usd: number;
  sessions: number;
}

interface Group {
  sessions: number;
  avg_tokens: number;
  avg_usd: number;
  avg_cache_reuse_pct: number;
  unpriced?: boolean;
}

interface SessionOut {
  tool: string;
  session: string;
  project_id?: string;
  project?: string;
  models: string[] | null;
  first: string;
  last: string;
  tokens: Tokens;
  total_tokens: number;
  api_equiv_usd: number;
  cost_known: boolean;
  messages: number;
  zorvane_calls: number;
  zorvane_tools?: Record<string, number>;
  resume: boolean;
  from_memory: boolean;
}

interface InsightsOut {
  from: string;
  to: string;
  summary: { today: SumsOut; d7: SumsOut; d30: SumsOut };
  sessions: SessionOut[];
  sessions_total: number;
  facts_since: string;
  compare: { window_minutes: number; start_turns: number; resume_days: number; min_sessions: number; enough: boolean; memory: Group; no_memory: Group };
}

interface CellOut {
  tokens: number;
  usd: number;
  known: boolean;
}

interface PatternOut {
  from: string;
  to: string;
  days: { day: string; tools: Record<string, CellOut> }[];
  hours: Record<string, { h: number; tools: Record<string, CellOut> }[]>;
  hourly_since: string;
  heat: Record<string, number[][]>;
  blocks: { at: string; tool: string; kind: string; session?: string; resets_at?: string; window_min?: number }[];
  blocks_since: string;
  windows: { codex?: { at: string; primary: WindowOut | null; secondary: WindowOut | null } };
}

interface WindowOut {
  used_percent: number;
  window_minutes: number;
  resets_at?: string;
}

interface LimitsOut {
  from: string;
  to: string;
  total: number;
  by_kind: Record<string, number>;
  hits: { day: string; tool: string; session: string; model?: string; project?: string; hits: number; kinds?: Record<string, number>; first: string; last: string }[];
}

export type UsageTab = "insights" | "pattern" | "limits";

// The days from..to (local calendar days), at most 400.
function periodDays(from: string, to: string): string[] {
  const out: string[] = [];
  for (let d = new Date(`${from}T12:00:00`); out.length < 400; d.setDate(d.getDate() + 1)) {
    const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    if (key > to) break;
    out.push(key);
  }
  return out;
}

const toolLabels: Record<string, string> = { claude_code: "Claude Code", codex: "Codex", gemini_cli: "Gemini CLI", cursor: "Cursor", copilot: "GitHub Copilot" };
const toolLabel = (tool: string) => toolLabels[tool] || tool;

function Summary({ s }: { s: InsightsOut["summary"] }) {
  return (
    <div class="zv-cards" data-section="summary">
      {(["today", "d7", "d30"] as const).map((k) => (
        <span key={k} data-field={k} data-value={s[k].total_tokens} class="zv-card" style="display:inline-block;margin-right:1.5em">
          <strong>{shortTokens(s[k].total_tokens)}</strong> {t("usage.tokens")} · {usd(s[k].api_equiv_usd)} <span class="zv-muted">{t(`usagetabs.${k}`)}</span>
        </span>
      ))}
    </div>
  );
}

// The two groups of the comparison as bars of their average early tokens.
function Compare({ c }: { c: InsightsOut["compare"] }) {
  const about = t("usagetabs.compare_about", { minutes: String(c.window_minutes), turns: String(c.start_turns), days: String(c.resume_days) });
  if (!c.enough)
    return (
      <div data-section="compare" data-enough="false">
        <p class="zv-muted">{about}</p>
        <p data-field="not-enough">
          {t("usagetabs.not_enough", { min: String(c.min_sessions), memory: String(c.memory.sessions), none: String(c.no_memory.sessions) })}
        </p>
      </div>
    );
  const max = Math.max(1, c.memory.avg_tokens, c.no_memory.avg_tokens);
  const rows = [
    ["memory", c.memory],
    ["no_memory", c.no_memory],
  ] as const;
  return (
    <div data-section="compare" data-enough="true">
      <p class="zv-muted">{about}</p>
      <svg viewBox="0 0 300 64" style="width:100%;max-width:600px;height:80px" role="img" aria-label={t("usagetabs.compare")}>
        {rows.map(([k, g], i) => (
          <g key={k} data-group={k} data-value={g.avg_tokens}>
            <rect x="0" y={i * 32 + 4} width={(g.avg_tokens / max) * 300} height="22" fill={k === "memory" ? "#3a9d5d" : "#8a8fa0"}>
              <title>{`${t(`usagetabs.g_${k}`)}: ${num(g.avg_tokens)}`}</title>
            </rect>
          </g>
        ))}
      </svg>
      <table class="zv-table">
        <tbody>
          {rows.map(([k, g]) => (
            <tr key={k} data-group={k}>
              <td>{t(`usagetabs.g_${k}`)}</td>
              <td data-field="sessions">{t("usage.n_sessions", { n: String(g.sessions) })}</td>
              <td data-field="avg-tokens">{t("usagetabs.avg_tokens", { n: shortTokens(g.avg_tokens) })}</td>
              <td>{usd(g.avg_usd)}</td>
              <td>{t("usagetabs.cache_reuse", { pct: String(g.avg_cache_reuse_pct) })}</td>
              <td>{g.unpriced ? t("usagetabs.unpriced") : ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function InsightsTab({ query }: { query: Record<string, string> }) {
  const loaded = useApi<InsightsOut>("/api/usage/insights", { query }, [JSON.stringify(query)]);
  return (
    <ApiView loaded={loaded}>
      {(v) => (
        <div data-tabview="insights">
          <Summary s={v.summary} />
          <Section title={t("usagetabs.compare")}>
            <Compare c={v.compare} />
          </Section>
          <Section title={t("usagetabs.sessions")}>
            {v.facts_since ? <p class="zv-muted">{t("usagetabs.facts_since", { day: v.facts_since })}</p> : null}
            {v.sessions.length === 0 ? (
              <p class="zv-muted">{t("usage.none")}</p>
            ) : (
              <div class="zv-scroll-x">
                <table class="zv-table" data-section="sessions">
                  <thead>
                    <tr>
                      <th>{t("usage.f_tool")}</th>
                      <th>{t("usagetabs.f_session")}</th>
                      <th>{t("usage.f_project")}</th>
                      <th>{t("usagetabs.f_last")}</th>
                      <th>{t("usage.f_total")}</th>
                      <th>{t("usage.f_cost")}</th>
                      <th>{t("usagetabs.f_calls")}</th>
                      <th>{t("usagetabs.f_start")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {v.sessions.map((s) => (
                      <tr key={`${s.tool}|${s.session}`} data-session={s.session} data-tool={s.tool}>
                        <td>{toolLabel(s.tool)}</td>
                        <td class="zv-mono" title={(s.models || []).join(", ")}>
                          {s.session.slice(0, 12)}
                        </td>
                        <td>{s.project || t("usage.no_project")}</td>
                        <td>
                          <Time value={s.last} />
                        </td>
                        <td data-field="total" data-value={s.total_tokens}>
                          {num(s.total_tokens)}
                        </td>
                        <td>{s.cost_known ? usd(s.api_equiv_usd) : `${usd(s.api_equiv_usd)}*`}</td>
                        <td data-field="calls" data-value={s.zorvane_calls} title={Object.entries(s.zorvane_tools || {}).map(([k, n]) => `${k}: ${n}`).join(", ")}>
                          {s.zorvane_calls}
                        </td>
                        <td data-field="start">{s.from_memory ? t("usagetabs.from_memory") : s.resume ? t("usagetabs.resumed") : ""}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
            {v.sessions_total > v.sessions.length ? (
              <p class="zv-muted" data-field="cut">
                {t("usagetabs.cut", { n: String(v.sessions.length), total: String(v.sessions_total) })}
              </p>
            ) : null}
          </Section>
        </div>
      )}
    </ApiView>
  );
}

// 7 rows (Monday first) of 24 cells, shaded by the share of the busiest cell.
function Heat({ tool, grid }: { tool: string; grid: number[][] }) {
  const max = Math.max(1, ...grid.flat());
  const cw = 16;
  const ch = 16;
  const left = 34;
  return (
    <figure data-section="heat" data-tool={tool} class="zv-usage-heat">
      <figcaption>{toolLabel(tool)}</figcaption>
      <svg viewBox={`0 0 ${left + 24 * cw} ${7 * ch + 14}`} style="width:100%;max-width:640px" role="img" aria-label={t("usagetabs.heat")}>
        {grid.map((row, d) => (
          <g key={d}>
            <text x="0" y={d * ch + 12} font-size="10" fill="currentColor">
              {t(`usagetabs.wd_${d}`)}
            </text>
            {row.map((v, h) => (
              <rect key={h} data-row={d} data-col={h} data-value={v} x={left + h * cw} y={d * ch} width={cw - 1} height={ch - 1} fill="#2f6fd0" fill-opacity={v === 0 ? 0.06 : 0.15 + 0.85 * (v / max)}>
                <title>{`${t(`usagetabs.wd_${d}`)} ${String(h).padStart(2, "0")}:00 · ${num(v)} ${t("usage.tokens")}`}</title>
              </rect>
            ))}
          </g>
        ))}
        {[0, 6, 12, 18].map((h) => (
          <text key={h} x={left + h * cw} y={7 * ch + 11} font-size="10" fill="currentColor">
            {String(h).padStart(2, "0")}
          </text>
        ))}
      </svg>
    </figure>
  );
}

function Bars({ name, items }: { name: string; items: { key: string; label: string; value: number }[] }) {
  const max = Math.max(1, ...items.map((i) => i.value));
  const w = 600;
  const h = 100;
  const step = w / Math.max(1, items.length);
  return (
    <svg data-section={name} viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="none" style="width:100%;height:100px" role="img" aria-label={t(`usagetabs.${name}`)}>
      {items.map((it, i) => {
        const bh = (it.value / max) * (h - 4);
        return (
          <rect key={it.key} data-key={it.key} data-value={it.value} x={i * step + step * 0.15} y={h - bh} width={Math.max(1, step * 0.7)} height={bh} fill="var(--zv-accent, #4a7bd0)">
            <title>{`${it.label}: ${num(it.value)} ${t("usage.tokens")}`}</title>
          </rect>
        );
      })}
    </svg>
  );
}

function Timeline({ v }: { v: PatternOut }) {
  const start = new Date(`${v.from}T00:00:00`).getTime();
  const end = new Date(`${v.to}T00:00:00`).getTime() + 86_400_000;
  const w = 600;
  const x = (at: string) => ((new Date(at).getTime() - start) / Math.max(1, end - start)) * w;
  return (
    <div>
      <svg data-section="blocks" viewBox={`0 0 ${w} 40`} preserveAspectRatio="none" style="width:100%;height:40px" role="img" aria-label={t("usagetabs.blocks")}>
        <line x1="0" x2={w} y1="20" y2="20" stroke="#999" stroke-width="1" />
        {v.blocks.map((b, i) => (
          <circle key={i} data-kind={b.kind} data-tool={b.tool} cx={x(b.at)} cy="20" r="5" fill={b.tool === "codex" ? "#d08a2a" : "#c0392b"}>
            <title>{`${b.at} · ${toolLabel(b.tool)} · ${b.kind}${b.resets_at ? ` · ${t("usagetabs.resets", { at: b.resets_at })}` : ""}`}</title>
          </circle>
        ))}
      </svg>
      <p class="zv-muted">
        {v.from} → {v.to} · {t("usagetabs.n_blocks", { n: String(v.blocks.length) })}
        {v.blocks_since ? ` · ${t("usagetabs.since", { day: v.blocks_since })}` : ""}
      </p>
    </div>
  );
}

function Gauge({ name, w }: { name: string; w: WindowOut | null }) {
  if (!w) return null;
  const pct = Math.max(0, Math.min(100, w.used_percent));
  const colour = pct >= 100 ? "#c0392b" : pct >= 80 ? "#d08a2a" : "#3a9d5d";
  return (
    <div data-section="window" data-window={name} data-value={w.used_percent}>
      <svg viewBox="0 0 100 8" preserveAspectRatio="none" style="width:100%;max-width:420px;height:14px" role="img" aria-label={t(`usagetabs.w_${name}`)}>
        <rect x="0" y="0" width="100" height="8" fill="#ddd" />
        <rect x="0" y="0" width={pct} height="8" fill={colour} />
      </svg>
      <p>
        {t("usagetabs.window_line", { name: t(`usagetabs.w_${name}`), pct: String(w.used_percent), minutes: String(w.window_minutes) })}
        {w.resets_at ? (
          <>
            {" · "}
            {t("usagetabs.resets_label")} <Time value={w.resets_at} />
          </>
        ) : null}
      </p>
    </div>
  );
}

export function PatternTab({ query }: { query: Record<string, string> }) {
  const loaded = useApi<PatternOut>("/api/usage/pattern", { query }, [JSON.stringify(query)]);
  return (
    <ApiView loaded={loaded}>
      {(v) => {
        const tools = Object.keys(v.heat).sort();
        const byHour = new Array(24).fill(0) as number[];
        for (const list of Object.values(v.hours)) for (const h of list) for (const c of Object.values(h.tools)) byHour[h.h] += c.tokens;
        const cx = v.windows.codex;
        const dayTokens = new Map(v.days.map((d) => [d.day, Object.values(d.tools).reduce((s, c) => s + c.tokens, 0)]));
        return (
          <div data-tabview="pattern">
            <p class="zv-muted" data-field="range">
              {v.from} → {v.to}
              {v.hourly_since ? ` · ${t("usagetabs.since", { day: v.hourly_since })}` : ""}
            </p>
            <Section title={t("usagetabs.heat")}>
              {tools.length === 0 ? <p class="zv-muted">{t("usage.none")}</p> : tools.map((tool) => <Heat key={tool} tool={tool} grid={v.heat[tool]} />)}
            </Section>
            <Section title={t("usagetabs.daily")}>
              <Bars name="daily" items={periodDays(v.from, v.to).map((day) => ({ key: day, label: day, value: dayTokens.get(day) ?? 0 }))} />
            </Section>
            <Section title={t("usagetabs.hourly")}>
              <Bars name="hourly" items={byHour.map((value, h) => ({ key: String(h), label: `${String(h).padStart(2, "0")}:00`, value }))} />
            </Section>
            <Section title={t("usagetabs.blocks")}>
              <Timeline v={v} />
            </Section>
            <Section title={t("usagetabs.windows")}>
              {cx ? (
                <div data-section="windows">
                  <p class="zv-muted">
                    {t("usagetabs.windows_at")} <Time value={cx.at} />
                  </p>
                  <Gauge name="primary" w={cx.primary} />
                  <Gauge name="secondary" w={cx.secondary} />
                </div>
              ) : (
                <p class="zv-muted" data-field="no-windows">
                  {t("usagetabs.no_windows")}
                </p>
              )}
            </Section>
          </div>
        );
      }}
    </ApiView>
  );
}

export function LimitsTab({ query }: { query: Record<string, string> }) {
  const loaded = useApi<LimitsOut>("/api/usage/limits", { query }, [JSON.stringify(query)]);
  return (
    <ApiView loaded={loaded}>
      {(v) => (
        <div data-tabview="limits">
          <p data-field="total" data-value={v.total}>
            {t("usage.n_limits", { n: String(v.total) })}
            {Object.entries(v.by_kind).map(([k, n]) => (
              <span key={k} class="zv-chip" data-kind={k}>
                {" "}
                {k}: {n}
              </span>
            ))}
          </p>
          {v.hits.length === 0 ? (
            <p class="zv-muted">{t("usagetabs.no_limits")}</p>
          ) : (
            <div class="zv-scroll-x">
              <table class="zv-table" data-section="limits">
                <thead>
                  <tr>
                    <th>{t("usagetabs.f_day")}</th>
                    <th>{t("usage.f_tool")}</th>
                    <th>{t("usagetabs.f_session")}</th>
                    <th>{t("usage.f_model")}</th>
                    <th>{t("usage.f_project")}</th>
                    <th>{t("usagetabs.f_hits")}</th>
                    <th>{t("usagetabs.f_last")}</th>
                  </tr>
                </thead>
                <tbody>
                  {v.hits.map((h, i) => (
                    <tr key={i} data-session={h.session} data-day={h.day}>
                      <td>{h.day}</td>
                      <td>{toolLabel(h.tool)}</td>
                      <td class="zv-mono">{h.session.slice(0, 12)}</td>
                      <td>{h.model || ""}</td>
                      <td>{h.project || t("usage.no_project")}</td>
                      <td data-field="hits" data-value={h.hits} title={Object.entries(h.kinds || {}).map(([k, n]) => `${k}: ${n}`).join(", ")}>
                        {h.hits}
                      </td>
                      <td>
                        <Time value={h.last} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </div>
      )}
    </ApiView>
  );
}
