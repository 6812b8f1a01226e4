// History: procedure. What the agents did step by step over a day range (at
// most 31 days): the summary, a bar per agent of its tokens with the share
// that could have been saved, the rounds that could have been cheaper, and
// the steps as a paged table (time, agent, tool, file, tokens, flags and
// hints). The Activity tab counts each session's work per day. The hints
// switch reads and sets whether the hook adds trace hints to the agents'
// tool calls; the link downloads the same view as the markdown report.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { post, projectPath, withQuery } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, CommitInput, ErrorBox, Num, PageHead, Section, useApi } from "../core/ui";

interface Step {
  ts: string;
  dur_ms?: number;
  who: string;
  code: string;
  sub?: boolean;
  provider: string;
  source: string;
  tool: string;
  kind: string;
  what: string;
  file?: string;
  lines?: number;
  tokens: number;
  outcome: string;
  flags?: string[];
  hint?: string;
  saveable?: number;
}

interface Agent {
  who: string;
  code: string;
  sub?: boolean;
  sub_type?: string;
  provider: string;
  steps: number;
  native: number;
  zorvane: number;
  tokens: number;
  saveable: number;
}

interface Round {
  ts: string;
  who: string;
  kind: string;
  file?: string;
  tokens: number;
  saveable: number;
  suggestion: string;
}

interface Summary {
  steps: number;
  native: number;
  zorvane: number;
  zorvane_ratio: number;
  tokens: number;
  read_tokens: number;
  repeats: number;
  repeat_tokens: number;
  whole_reads: number;
  whole_tokens: number;
  saveable: number;
  errors: number;
  hook_rows: number;
  truncated?: boolean;
  delivered_reads: number;
  delivered_tokens: number;
}

interface View {
  from: string;
  to: string;
  big: number;
  summary: Summary;
  agents: Agent[] | null;
  rounds: Round[] | null;
  steps: Step[];
  total: number;
  offset: number;
  limit: number;
  next?: number;
  hints: string;
}

interface Group {
  day: string;
  who: string;
  code: string;
  sub?: boolean;
  provider: string;
  steps: number;
  zorvane: number;
  direct: number;
  reads: number;
  shell_reads: number;
  files: number;
  rereads: number;
  reread_lines: number;
  commands: number;
  searches: number;
  edits: number;
  errors: number;
  reread_files?: string[];
}

interface Activity {
  from: string;
  to: string;
  groups: Group[];
  hook_rows: number;
}

const kPage = 100;

function clock(ts: string): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return ts;
  return d.toLocaleTimeString(document.documentElement.lang || "en", { hour12: false });
}

function note(s: Step): string {
  const flags = (s.flags ?? []).join(",");
  if (!s.hint) return flags;
  return flags ? `${flags}: ${s.hint}` : s.hint;
}

function SummaryTable({ v }: { v: View }) {
  const s = v.summary;
  const rows: [string, string, ComponentChildren][] = [
    ["steps", t("procedure.s_steps"), t("procedure.s_steps_v", { steps: s.steps, native: s.native, zorvane: s.zorvane, pct: Math.round(s.zorvane_ratio * 100) })],
    ["tokens", t("procedure.s_tokens"), <Num value={s.tokens} />],
    ["repeats", t("procedure.s_repeats"), t("procedure.s_count_tokens", { n: s.repeats, tokens: s.repeat_tokens })],
    ["whole", t("procedure.s_whole", { big: v.big }), t("procedure.s_count_tokens", { n: s.whole_reads, tokens: s.whole_tokens })],
    ["delivered", t("procedure.s_delivered"), t("procedure.s_count_tokens", { n: s.delivered_reads, tokens: s.delivered_tokens })],
    ["saveable", t("procedure.s_saveable"), <Num value={s.saveable} />],
    ["errors", t("procedure.s_errors"), <Num value={s.errors} />],
  ];
  return (
    <table class="zv-table" data-section="summary">
      <tbody>
        {rows.map(([k, label, value]) => (
          <tr key={k} data-measure={k}>
            <th>{label}</th>
            <td>{value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function AgentBars({ agents }: { agents: Agent[] }) {
  const max = Math.max(1, ...agents.map((a) => a.tokens));
  return (
    <div class="zv-proc-agents" data-section="agents">
      {agents.map((a) => (
        <div class="zv-proc-agent" key={a.who} data-agent={a.who}>
          <div class="zv-proc-agent-head">
            <strong>{a.who}</strong>
            {a.sub ? <span class="zv-tag">{t("procedure.subagent", { type: a.sub_type || "—" })}</span> : null}
            <span class="zv-muted">
              {" "}
              {a.provider} · {t("procedure.agent_line", { steps: a.steps, native: a.native, zorvane: a.zorvane })}
            </span>
          </div>
          <div class="zv-proc-bar" role="img" aria-label={t("procedure.bar_label", { tokens: a.tokens, saveable: a.saveable })}>
            <div class="zv-proc-bar-used" style={{ width: `${((a.tokens - Math.min(a.saveable, a.tokens)) / max) * 100}%` }} />
            <div class="zv-proc-bar-save" style={{ width: `${(Math.min(a.saveable, a.tokens) / max) * 100}%` }} />
          </div>
          <div class="zv-muted" data-field="tokens">
            {t("procedure.bar_label", { tokens: a.tokens, saveable: a.saveable })}
          </div>
        </div>
      ))}
    </div>
  );
}

function StepsTab({ project, query }: { project: string; query: Record<string, string | undefined> }) {
  const [offset, setOffset] = useState(0);
  const loaded = useApi<View>(projectPath(project, "procedure"), { query: { ...query, offset: String(offset), limit: String(kPage) } }, [project]);
  return (
    <ApiView loaded={loaded}>
      {(v) => (
        <>
          {v.summary.hook_rows === 0 ? (
            <p class="zv-muted" data-field="nohooks">
              {t("procedure.no_hooks")}
            </p>
          ) : null}
          {v.summary.truncated ? <p class="zv-muted">{t("procedure.truncated")}</p> : null}
          <Section title={t("procedure.summary")}>
            <SummaryTable v={v} />
          </Section>
          {v.agents && v.agents.length > 0 ? (
            <Section title={t("procedure.agents")}>
              <AgentBars agents={v.agents} />
            </Section>
          ) : null}
          {v.rounds && v.rounds.length > 0 ? (
            <Section title={t("procedure.rounds")}>
              <div class="zv-scroll-x">
                <table class="zv-table" data-section="rounds">
                  <thead>
                    <tr>
                      <th>{t("procedure.f_time")}</th>
                      <th>{t("procedure.f_who")}</th>
                      <th>{t("procedure.f_what")}</th>
                      <th>{t("procedure.f_saveable")}</th>
                      <th>{t("procedure.f_suggestion")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {v.rounds.map((r, i) => (
                      <tr key={i} data-round={r.kind}>
                        <td>{clock(r.ts)}</td>
                        <td>{r.who}</td>
                        <td>
                          {t(`procedure.k_${r.kind.replace("-", "_")}`)} <span class="zv-mono">{r.file}</span>
                        </td>
                        <td>
                          <Num value={r.saveable} />
                        </td>
                        <td>{r.suggestion}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </Section>
          ) : null}
          <Section title={t("procedure.sequence")}>
            {v.total === 0 ? (
              <p class="zv-muted" data-section="steps" data-field="none">
                {t("procedure.none")}
              </p>
            ) : (
              <>
                <div class="zv-scroll-x">
                  <table class="zv-table" data-section="steps">
                    <thead>
                      <tr>
                        <th>{t("procedure.f_time")}</th>
                        <th>{t("procedure.f_who")}</th>
                        <th>{t("procedure.f_tool")}</th>
                        <th>{t("procedure.f_file")}</th>
                        <th>{t("procedure.f_tokens")}</th>
                        <th>{t("procedure.f_note")}</th>
                      </tr>
                    </thead>
                    <tbody>
                      {v.steps.map((s, i) => (
                        <tr key={v.offset + i} data-step={v.offset + i} data-kind={s.kind} data-outcome={s.outcome}>
                          <td>{clock(s.ts)}</td>
                          <td data-field="who">{s.who}</td>
                          <td data-field="tool">{s.tool}</td>
                          <td data-field="what">
                            <span class="zv-mono">{s.what}</span>
                          </td>
                          <td>
                            <Num value={s.tokens} />
                          </td>
                          <td data-field="note">{note(s)}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
                <div class="zv-pager">
                  <button type="button" data-action="prev" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - kPage))}>
                    {t("procedure.prev")}
                  </button>{" "}
                  <span data-field="page">{t("procedure.page", { first: v.offset + 1, last: v.offset + v.steps.length, total: v.total })}</span>{" "}
                  <button type="button" data-action="next" disabled={!v.next} onClick={() => v.next && setOffset(v.next)}>
                    {t("procedure.next")}
                  </button>
                </div>
              </>
            )}
          </Section>
        </>
      )}
    </ApiView>
  );
}

function ActivityTab({ project, query }: { project: string; query: Record<string, string | undefined> }) {
  const loaded = useApi<Activity>(projectPath(project, "procedure"), { query: { ...query, op: "activity" } }, [project]);
  return (
    <ApiView loaded={loaded}>
      {(a) =>
        a.groups.length === 0 ? (
          <p class="zv-muted" data-section="activity" data-field="none">
            {t("procedure.a_none")}
          </p>
        ) : (
          <div class="zv-scroll-x">
            <table class="zv-table" data-section="activity">
              <thead>
                <tr>
                  <th>{t("procedure.a_day")}</th>
                  <th>{t("procedure.f_who")}</th>
                  <th>{t("procedure.a_steps")}</th>
                  <th>{t("procedure.a_reads")}</th>
                  <th>{t("procedure.a_rereads")}</th>
                  <th>{t("procedure.a_commands")}</th>
                  <th>{t("procedure.a_edits")}</th>
                  <th>{t("procedure.a_errors")}</th>
                </tr>
              </thead>
              <tbody>
                {a.groups.map((g) => (
                  <tr key={`${g.code}/${g.day}`} data-group={g.code} data-day={g.day}>
                    <td>{g.day}</td>
                    <td>
                      {g.who}
                      {g.sub ? <span class="zv-tag"> {t("procedure.sub")}</span> : null}
                    </td>
                    <td data-field="steps">{t("procedure.a_steps_v", { steps: g.steps, zorvane: g.zorvane, direct: g.direct })}</td>
                    <td data-field="reads">{t("procedure.a_reads_v", { reads: g.reads, files: g.files, shell: g.shell_reads })}</td>
                    <td data-field="rereads">
                      {t("procedure.a_rereads_v", { n: g.rereads, lines: g.reread_lines })}
                      {g.reread_files && g.reread_files.length > 0 ? <div class="zv-muted zv-mono">{g.reread_files.join(", ")}</div> : null}
                    </td>
                    <td data-field="commands">{g.commands}</td>
                    <td data-field="edits">{g.edits}</td>
                    <td data-field="errors">{g.errors}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )
      }
    </ApiView>
  );
}

function HintsSwitch({ project }: { project: string }) {
  const loaded = useApi<{ hints: string }>(projectPath(project, "procedure"), { query: { op: "settings" } }, [project]);
  const [err, setErr] = useState("");
  return (
    <ApiView loaded={loaded}>
      {(s) => (
        <span class="zv-proc-hints">
          <label>
            <input
              type="checkbox"
              data-action="hints"
              checked={s.hints === "on"}
              onChange={async (e) => {
                const on = (e.target as HTMLInputElement).checked;
                const r = await post(projectPath(project, "procedure"), { hints: on ? "on" : "off" });
                setErr(r.kind === "ok" ? "" : r.message);
                loaded.reload();
              }}
            />{" "}
            {t("procedure.hints")}
          </label>{" "}
          <span class="zv-muted" data-field="hints">
            {s.hints === "on" ? t("procedure.hints_on") : t("procedure.hints_off")}
          </span>
          {err ? <ErrorBox message={err} /> : null}
        </span>
      )}
    </ApiView>
  );
}

function ProcedurePage({ project }: PageProps) {
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [who, setWho] = useState("");
  const [tab, setTab] = useState<"steps" | "activity">("steps");
  const query = { from: from || undefined, to: to || undefined, who: who.trim() || undefined };
  const md = withQuery(projectPath(project, "procedure"), { ...query, format: "md" });
  const key = `${project}/${from}/${to}/${who.trim()}`;
  return (
    <div class="zv-procedure">
      <PageHead title={t("procedure.title")}>
        <a href={md} download="procedure.md" data-action="markdown">
          {t("procedure.download")}
        </a>
      </PageHead>
      <div class="zv-form">
        <label for="zv-pr-from">{t("procedure.from")}</label>
        <input id="zv-pr-from" type="date" value={from} onChange={(e) => setFrom((e.target as HTMLInputElement).value)} />{" "}
        <label for="zv-pr-to">{t("procedure.to")}</label>
        <input id="zv-pr-to" type="date" value={to} onChange={(e) => setTo((e.target as HTMLInputElement).value)} />{" "}
        <label for="zv-pr-who">{t("procedure.who")}</label>
        <CommitInput id="zv-pr-who" value={who} onCommit={setWho} />{" "}
        <HintsSwitch project={project} />
      </div>
      <nav class="zv-tabs" aria-label={t("procedure.title")}>
        {(["steps", "activity"] as const).map((id) => (
          <button type="button" key={id} data-tab={id} aria-pressed={tab === id} onClick={() => setTab(id)}>
            {t(`procedure.tab_${id}`)}
          </button>
        ))}
      </nav>
      {tab === "steps" ? <StepsTab key={key} project={project} query={query} /> : <ActivityTab key={key} project={project} query={query} />}
    </div>
  );
}

registerPage("procedure", ProcedurePage);
