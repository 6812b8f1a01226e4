// Beside the roots: agents. The project's agent sessions (active, idle or
// ended; sub-agents under their parent) and agent tasks (running, or all)
// with their turns, context, cache share, warm or cold prompt cache and
// restarts; a task opens with its model turns as read from the host's
// transcript and its usage report (agentsreport.tsx), and a running one can
// be finished. Asked every 10 s while the page is visible. The conversations
// with the agent programs the daemon runs, and the window view of every tab,
// are agentsorch.tsx.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, Num, PageHead, Section, Time, useApi } from "../core/ui";
import { tn } from "./searchtext";
import {
  cacheShare,
  humanTokens,
  orderSessions,
  sessionName,
  timeOrNull,
  warmth,
  type AgentSession,
  type AgentTask,
  type AgentTurn,
} from "./agentsdata";
import { ReportsCSVLink, TaskUsageReport } from "./agentsreport";
import "./agentsstyle";
import { Conversations } from "./agentsorch";

const kPoll = 10000;

function StatusTag({ status }: { status: string | undefined }) {
  const s = status || "";
  return (
    <span class={`zv-tag zv-agent-status zv-agent-${s}`} data-field="status">
      {s ? t(`agents.status_${s}`) : "—"}
    </span>
  );
}

function WarmCell({ task }: { task: AgentTask }) {
  const w = warmth(task, Date.now());
  if (w.kind === "none") return <span class="zv-muted">—</span>;
  if (w.kind === "warm") return <span class="zv-agent-warm">{tn("agents.warm", { minutes: w.minutesLeft })}</span>;
  return <span class="zv-agent-cold">{tn("agents.cold", { minutes: w.idleMinutes })}</span>;
}

function Sessions({ rows }: { rows: AgentSession[] }) {
  if (rows.length === 0) return <p class="zv-muted">{t("agents.none")}</p>;
  return (
    <table class="zv-table zv-agents-table">
      <thead>
        <tr>
          <th>{t("agents.session")}</th>
          <th>{t("agents.host")}</th>
          <th>{t("agents.model")}</th>
          <th>{t("agents.state")}</th>
          <th>{t("agents.started")}</th>
          <th>{t("agents.last_seen")}</th>
          <th class="zv-right">{t("agents.mcp_calls")}</th>
        </tr>
      </thead>
      <tbody>
        {orderSessions(rows).map(({ row, depth }) => (
          <tr key={row.id} data-session={row.id} data-status={row.status || ""}>
            <td style={{ paddingLeft: `${0.4 + depth * 1.2}rem` }}>
              <span class="zv-agent-name">{sessionName(row)}</span> <span class="zv-muted zv-mono">{row.id}</span>
            </td>
            <td>{row.agent_type || "—"}</td>
            <td class="zv-mono">{row.model || "—"}</td>
            <td>
              <StatusTag status={row.status} />
              {row.end_reason ? <span class="zv-muted"> {row.end_reason}</span> : null}
            </td>
            <td>
              <Time value={timeOrNull(row.started)} />
            </td>
            <td>
              <Time value={timeOrNull(row.last_seen)} />
            </td>
            <td class="zv-right">
              <Num value={row.mcp_calls || 0} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Tasks({
  rows,
  picked,
  onPick,
  onFinish,
  busy,
}: {
  rows: AgentTask[];
  picked: string;
  onPick: (id: string) => void;
  onFinish: (id: string) => void;
  busy: string;
}) {
  if (rows.length === 0) return <p class="zv-muted">{t("agents.no_tasks")}</p>;
  return (
    <table class="zv-table zv-agents-table">
      <thead>
        <tr>
          <th>{t("agents.task")}</th>
          <th>{t("agents.session")}</th>
          <th>{t("agents.model")}</th>
          <th>{t("agents.state")}</th>
          <th class="zv-right">{t("agents.turns")}</th>
          <th class="zv-right">{t("agents.context")}</th>
          <th class="zv-right">{t("agents.cache")}</th>
          <th>{t("agents.warm_cold")}</th>
          <th class="zv-right">{t("agents.restarts")}</th>
          <th class="zv-right">{t("agents.reads")}</th>
          <th>{t("agents.updated")}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {rows.map((task) => (
          <tr key={task.id} data-task={task.id} data-status={task.status || ""} class={task.id === picked ? "zv-agent-picked" : ""}>
            <td>
              <button type="button" class="zv-link zv-mono" data-action="open" onClick={() => onPick(task.id)}>
                {task.id}
              </button>
              {task.description ? <div class="zv-muted zv-agent-work">{task.description}</div> : null}
            </td>
            <td class="zv-mono">{task.session_id || t("agents.no_session")}</td>
            <td class="zv-mono">{[task.agent_type, task.model].filter(Boolean).join(" ") || "—"}</td>
            <td>
              <StatusTag status={task.status} />
            </td>
            <td class="zv-right" data-field="turns">
              <Num value={task.turns || 0} />
            </td>
            <td class="zv-right" data-field="context">
              {humanTokens(task.last_context)}
            </td>
            <td class="zv-right" data-field="cache">
              {tn("agents.cache_pct", { pct: Math.round(cacheShare(task.tokens)) })}
            </td>
            <td data-field="warm">
              <WarmCell task={task} />
            </td>
            <td class="zv-right">
              <Num value={task.restarts || 0} />
            </td>
            <td class="zv-right">
              <Num value={task.reads || 0} />
            </td>
            <td>
              <Time value={timeOrNull(task.updated)} />
            </td>
            <td>
              {task.status === "running" ? (
                <button type="button" data-action="finish" disabled={busy === task.id} onClick={() => onFinish(task.id)}>
                  {t("agents.finish")}
                </button>
              ) : null}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function Turns({ turns }: { turns: AgentTurn[] | null }) {
  if (!turns || turns.length === 0) return <p class="zv-muted" data-field="no-turns">{t("agents.no_turns")}</p>;
  return (
    <table class="zv-table zv-agents-table" data-field="turns">
      <thead>
        <tr>
          <th>{t("agents.time")}</th>
          <th>{t("agents.thread")}</th>
          <th>{t("agents.model")}</th>
          <th class="zv-right">{t("agents.input")}</th>
          <th class="zv-right">{t("agents.cache_write")}</th>
          <th class="zv-right">{t("agents.cache_read")}</th>
          <th class="zv-right">{t("agents.output")}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {turns.map((x) => (
          <tr key={`${x.th}|${x.k}`} data-turn={x.k} data-flag={x.rs ? "restart" : x.inv ? "inval" : ""}>
            <td>
              <Time value={x.ts} relative={false} />
            </td>
            <td class="zv-mono">{x.th}</td>
            <td class="zv-mono">{x.m || "—"}</td>
            <td class="zv-right">
              <Num value={x.in} />
            </td>
            <td class="zv-right">
              <Num value={x.cw5} />+<Num value={x.cw1h} />
            </td>
            <td class="zv-right">
              <Num value={x.cr} />
            </td>
            <td class="zv-right">
              <Num value={x.out} />
            </td>
            <td>
              {x.rs ? <span class="zv-tag zv-bad">{t("agents.restart")}</span> : null}
              {x.inv ? <span class="zv-tag zv-agent-inval">{t("agents.cache_lost")}</span> : null}
              {x.cause ? <span class="zv-muted"> {x.cause}</span> : null}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function TaskDetail({ id, tick }: { id: string; tick: number }) {
  const loaded = useApi<{ task: AgentTask; session: AgentSession; turns: AgentTurn[] | null }>(
    `/api/agents/tasks/${encodeURIComponent(id)}`,
    {},
    [tick],
    kPoll,
  );
  return (
    <Section title={tn("agents.task_title", { id })}>
      <div data-section="task" data-task={id}>
        <ApiView loaded={loaded}>
          {(d) => {
            const tok = d.task.tokens || {};
            return (
              <>
                <dl class="zv-kv">
                  <dt>{t("agents.state")}</dt>
                  <dd>
                    <StatusTag status={d.task.status} />
                    {d.task.status_note ? <span class="zv-muted"> {d.task.status_note}</span> : null}
                  </dd>
                  <dt>{t("agents.session")}</dt>
                  <dd>{d.session && d.session.id ? `${sessionName(d.session) === d.session.id ? "" : sessionName(d.session)} ${d.session.id}`.trim() : t("agents.no_session")}</dd>
                  {d.task.description ? (
                    <>
                      <dt>{t("agents.work")}</dt>
                      <dd>{d.task.description}</dd>
                    </>
                  ) : null}
                  <dt>{t("agents.prompts")}</dt>
                  <dd>
                    <Num value={d.task.prompts || 0} />
                  </dd>
                  <dt>{t("agents.tokens")}</dt>
                  <dd data-field="tokens">
                    {tn("agents.tokens_value", {
                      input: tok.input || 0,
                      cw: (tok.cache_write || 0) + (tok.cache_write_1h || 0),
                      cr: tok.cache_read || 0,
                      output: tok.output || 0,
                    })}
                  </dd>
                  <dt>{t("agents.checkpoints")}</dt>
                  <dd>
                    <Num value={d.task.checkpoints || 0} />
                  </dd>
                </dl>
                <Turns turns={d.turns} />
              </>
            );
          }}
        </ApiView>
      </div>
    </Section>
  );
}

function AgentsPage({ project }: PageProps) {
  const [all, setAll] = useState(false);
  const [picked, setPicked] = useState("");
  const [busy, setBusy] = useState("");
  const [failed, setFailed] = useState("");
  const [tick, setTick] = useState(0);
  const sessions = useApi<{ sessions: AgentSession[] | null }>("/api/agents/sessions", { query: { project } }, [project, tick], kPoll);
  const tasks = useApi<{ tasks: AgentTask[] | null }>(
    "/api/agents/tasks",
    { query: all ? { project, status: "all" } : { project } },
    [project, tick, all],
    kPoll,
  );
  const finish = async (id: string) => {
    setBusy(id);
    setFailed("");
    const r = await post("/api/agents/tasks/" + encodeURIComponent(id) + "/finish", {});
    setBusy("");
    if (r.kind !== "ok") setFailed(r.message);
    setTick((n) => n + 1);
  };
  return (
    <div class="zv-agents">
      <PageHead title={t("agents.title")} />
      <Conversations project={project} />
      <Section title={t("agents.sessions")}>
        <div data-section="sessions">
          <ApiView loaded={sessions}>{(d) => <Sessions rows={(d && d.sessions) || []} />}</ApiView>
        </div>
      </Section>
      <Section title={t("agents.tasks")}>
        <div data-section="tasks">
          <div class="zv-tabs">
            <button type="button" data-filter="running" aria-pressed={!all} onClick={() => setAll(false)}>
              {t("agents.running")}
            </button>
            <button type="button" data-filter="all" aria-pressed={all} onClick={() => setAll(true)}>
              {t("agents.all")}
            </button>
          </div>
          <ReportsCSVLink project={project} />
          {failed ? <ErrorBox message={failed} /> : null}
          <ApiView loaded={tasks}>
            {(d) => <Tasks rows={(d && d.tasks) || []} picked={picked} onPick={setPicked} onFinish={finish} busy={busy} />}
          </ApiView>
        </div>
      </Section>
      {picked ? <TaskDetail id={picked} tick={tick} /> : null}
      {picked ? <TaskUsageReport id={picked} tick={tick} /> : null}
      <p class="zv-muted zv-note">{t("agents.later")}</p>
    </div>
  );
}

registerPage("agents", AgentsPage);
