// The usage policy of the Usage page and the manager's members view. The
// policy block shows who set it and, per AI tool with a daily cap in force
// today, a bar of this machine's tokens of today against the warning level
// and the maximum. The members view (owners and admins of a team project)
// lists each member's tokens of one tool today, over 7 days and over the
// period, the days over the warning and over the maximum, and the caps of
// today; the reshare button shares every stored row again with the current
// owners and admins.
import { useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { num } from "../core/format";
import { t } from "../core/lang";
import { ApiView, ErrorBox, Section, useApi } from "../core/ui";
import { shortTokens } from "./usagechart";

export interface PolicyView {
  scope: "team" | "account";
  org: string;
  updated_at: string;
  updated_by: string;
  today: string;
  in_force: Record<string, { warn_tokens: number; max_tokens: number }>;
  today_tokens: Record<string, number>;
}

const cappedTools = ["claude_code", "codex", "gemini_cli"];

function label(labels: Record<string, string> | undefined, tool: string): string {
  return (labels && labels[tool]) || tool;
}

// One tool's bar: used tokens against the larger of the two caps, with the
// warning level marked.
function CapBar({ tool, name, used, warn, max }: { tool: string; name: string; used: number; warn: number; max: number }) {
  const top = Math.max(max, warn, used, 1);
  const state = max > 0 && used >= max ? "max" : warn > 0 && used >= warn ? "warn" : "ok";
  const pct = (v: number) => `${Math.min(100, (v / top) * 100).toFixed(1)}%`;
  return (
    <div class="zv-capbar" data-tool={tool} data-state={state}>
      <div>
        <strong>{name}</strong>{" "}
        <span data-field="used" data-value={used} title={num(used)}>
          {shortTokens(used)}
        </span>{" "}
        · {t("usage.cap_warn")} <span data-field="warn" data-value={warn}>{warn > 0 ? shortTokens(warn) : t("usage.cap_none")}</span> · {t("usage.cap_max")}{" "}
        <span data-field="max" data-value={max}>
          {max > 0 ? shortTokens(max) : t("usage.cap_none")}
        </span>
      </div>
      <svg class="zv-capbar-track" viewBox="0 0 100 6" preserveAspectRatio="none" width="100%" height="10" role="img" aria-label={`${name}: ${num(used)}`}>
        <rect x="0" y="0" width="100" height="6" fill="#e5e7eb" />
        <rect data-bar="used" x="0" y="0" width={pct(used).replace("%", "")} height="6" fill={state === "max" ? "#dc2626" : state === "warn" ? "#d97706" : "#16a34a"} />
        {warn > 0 ? <rect data-mark="warn" x={Number(pct(warn).replace("%", "")) - 0.4} y="0" width="0.8" height="6" fill="#92400e" /> : null}
        {max > 0 ? <rect data-mark="max" x={Number(pct(max).replace("%", "")) - 0.8} y="0" width="0.8" height="6" fill="#7f1d1d" /> : null}
      </svg>
    </div>
  );
}

export function PolicyBlock({ policy, labels }: { policy: PolicyView; labels?: Record<string, string> }) {
  const tools = cappedTools.filter((tl) => policy.in_force && policy.in_force[tl]);
  return (
    <Section title={t("usage.policy")}>
      <div data-section="policy" data-scope={policy.scope}>
        <p class="zv-muted" data-field="policy-scope">
          {policy.scope === "team" ? t("usage.policy_team", { org: policy.org || "—" }) : t("usage.policy_account")}
          {policy.updated_by ? ` · ${t("usage.policy_by", { who: policy.updated_by })}` : ""}
        </p>
        {tools.length === 0 ? (
          <p class="zv-muted" data-field="no-caps">
            {t("usage.no_caps_today")}
          </p>
        ) : (
          tools.map((tl) => (
            <CapBar
              key={tl}
              tool={tl}
              name={label(labels, tl)}
              used={(policy.today_tokens && policy.today_tokens[tl]) || 0}
              warn={policy.in_force[tl].warn_tokens}
              max={policy.in_force[tl].max_tokens}
            />
          ))
        )}
      </div>
    </Section>
  );
}

interface MemberRow {
  email: string;
  name?: string;
  today: number;
  week: number;
  period: number;
  over_warn: number;
  over_max: number;
  blocks: number;
  warn_tokens: number;
  max_tokens: number;
}

export function UsageMembers({ project, labels }: { project: string; labels?: Record<string, string> }) {
  const [tool, setTool] = useState("claude_code");
  const loaded = useApi<{ from: string; to: string; members: MemberRow[] }>("/api/usage/members", { query: { project, tool } }, [project, tool]);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState("");
  const [error, setError] = useState("");
  const reshare = async () => {
    setBusy(true);
    setResult("");
    setError("");
    const r = await post<{ ok: boolean; shared: number; failed: string[] | null }>(projectPath(project, "manager/costs/reshare"), {});
    setBusy(false);
    if (r.kind !== "ok") return setError(r.kind === "absent" ? t("api.absent") : r.message);
    if (r.data.ok) setResult(t("usage.reshared", { n: String(r.data.shared) }));
    else setError(`${t("usage.reshare_failed", { n: String(r.data.shared) })} ${(r.data.failed || []).join("; ")}`);
  };
  return (
    <Section title={t("usage.members")}>
      <div data-section="usage-members">
        <p class="zv-row">
          <select name="tool" value={tool} onChange={(e) => setTool((e.target as HTMLSelectElement).value)}>
            {cappedTools.map((tl) => (
              <option key={tl} value={tl}>
                {label(labels, tl)}
              </option>
            ))}
          </select>{" "}
          <button type="button" data-action="reshare-usage" disabled={busy} onClick={() => void reshare()}>
            {busy ? t("usage.resharing") : t("usage.reshare")}
          </button>
        </p>
        {result ? <p data-field="usage-reshared">{result}</p> : null}
        {error ? <ErrorBox message={error} /> : null}
        <ApiView loaded={loaded}>
          {(v) =>
            v.members.length === 0 ? (
              <p class="zv-muted" data-field="no-members">
                {t("usage.no_members")}
              </p>
            ) : (
              <div class="zv-scroll-x">
                <p class="zv-muted" data-field="members-range">
                  {v.from} → {v.to}
                </p>
                <table class="zv-table" data-section="usage-members-table">
                  <thead>
                    <tr>
                      <th>{t("usage.f_member")}</th>
                      <th>{t("usage.f_today")}</th>
                      <th>{t("usage.f_week")}</th>
                      <th>{t("usage.f_period")}</th>
                      <th>{t("usage.f_over_warn")}</th>
                      <th>{t("usage.f_over_max")}</th>
                      <th>{t("usage.f_blocks")}</th>
                      <th>{t("usage.f_caps")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {v.members.map((m) => (
                      <tr key={m.email} data-usage-member={m.email} data-state={m.over_max > 0 ? "max" : m.over_warn > 0 ? "warn" : "ok"}>
                        <td>{m.name ? `${m.name} <${m.email}>` : m.email}</td>
                        <td data-field="today" data-value={m.today}>
                          {shortTokens(m.today)}
                        </td>
                        <td data-field="week">{shortTokens(m.week)}</td>
                        <td data-field="period" data-value={m.period}>
                          {shortTokens(m.period)}
                        </td>
                        <td data-field="over_warn" class={m.over_warn > 0 ? "zv-warn" : ""}>
                          {m.over_warn}
                        </td>
                        <td data-field="over_max" class={m.over_max > 0 ? "zv-bad" : ""}>
                          {m.over_max}
                        </td>
                        <td data-field="blocks">{m.blocks}</td>
                        <td data-field="caps">
                          {m.warn_tokens > 0 ? shortTokens(m.warn_tokens) : t("usage.cap_none")} / {m.max_tokens > 0 ? shortTokens(m.max_tokens) : t("usage.cap_none")}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )
          }
        </ApiView>
      </div>
    </Section>
  );
}
