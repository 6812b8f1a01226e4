// The Agents page's conversations: one tab per conversation the daemon runs
// with an agent program and per agent session the hooks recorded, in the
// chosen window (asked every 5 s). A tab draws its prompts and, on a time
// axis, the tab's own line with its memory points and one bar per sub-agent
// or task branch in its lane. An open conversation streams its events
// (asked every 1.5 s from the last number seen), takes a further prompt once
// its turn has ended, answers the permission requests of Claude Code and can
// be stopped; a new one starts from the form. A session's detail lists its
// steps, files, documents and its task, whose checklist ticks from here.
// Without hooks the hooks status shows the command that installs them.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { ApiView, ErrorBox, Num, Section, Time, useApi } from "../core/ui";
import { tn } from "./searchtext";
import {
  answering,
  axisAt,
  barSpan,
  laneCount,
  mergeEvents,
  setTime,
  tabAxis,
  windowQuery,
  type AgentDetail,
  type AVTab,
  type AVTask,
  type EventsPage,
  type OrchEvent,
  type OrchView,
  type PermReq,
  type WindowName,
} from "./agentsorchdata";
import "./agentsorchstyle";

const kViewPoll = 5000;
const kEventsPoll = 1500;

function StatusTag({ status }: { status: string }) {
  return (
    <span class={`zv-tag zv-agent-status zv-agent-${status}`} data-field="status">
      {t(`agentsorch.status_${status}`)}
    </span>
  );
}

function Summary({ v }: { v: OrchView }) {
  const mem = Object.entries(v.summary.memory || {});
  return (
    <p class="zv-orch-summary" data-field="summary">
      {tn("agentsorch.summary", {
        sessions: v.summary.sessions,
        agents: v.summary.agents,
        minutes: v.summary.minutes,
        tasks: v.summary.tasks_closed,
      })}
      {mem.length > 0 ? <span class="zv-muted"> · {mem.map(([k, n]) => `${k} ${n}`).join(", ")}</span> : null}
    </p>
  );
}

function HooksHint({ project }: { project: string }) {
  const hooks = useApi<{ status: { active?: boolean }; install: string }>(projectPath(project, "orch/hooks"), {}, [project]);
  const r = hooks.result;
  if (!r || r.kind !== "ok" || r.data.status.active) return null;
  return (
    <div class="zv-orch-hooks" data-field="hooks-hint">
      {t("agentsorch.hooks_off")} <code class="zv-mono">{r.data.install}</code>
    </div>
  );
}

function StartForm({ project, v, onStarted }: { project: string; v: OrchView; onStarted: (id: string) => void }) {
  const provs = v.providers || [];
  const [provider, setProvider] = useState("");
  const [perm, setPerm] = useState("ask");
  const [model, setModel] = useState("");
  const [effort, setEffort] = useState("");
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState("");
  const chosen = provider || (provs[0] && provs[0].id) || "";
  if (provs.length === 0) return <p class="zv-muted" data-field="no-providers">{t("agentsorch.no_providers")}</p>;
  const start = async () => {
    setBusy(true);
    setFailed("");
    const r = await post<{ orch: { id: string } }>(projectPath(project, "orch/start"), { name, provider: chosen, perm, model, effort, prompt });
    setBusy(false);
    if (r.kind !== "ok") {
      setFailed(r.message);
      return;
    }
    setPrompt("");
    onStarted(r.data.orch.id);
  };
  return (
    <form
      class="zv-orch-start"
      data-form="start"
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
    >
      <label>
        {t("agentsorch.provider")}
        <select name="provider" value={chosen} onChange={(e) => setProvider((e.target as HTMLSelectElement).value)}>
          {provs.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("agentsorch.perm")}
        <select name="perm" value={perm} onChange={(e) => setPerm((e.target as HTMLSelectElement).value)}>
          {["read", "ask", "free"].map((m) => (
            <option key={m} value={m}>
              {t(`agentsorch.perm_${m}`)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("agentsorch.model")}
        <input name="model" value={model} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t("agentsorch.effort")}
        <select name="effort" value={effort} onChange={(e) => setEffort((e.target as HTMLSelectElement).value)}>
          {["", "low", "medium", "high", "xhigh", "max"].map((m) => (
            <option key={m} value={m}>
              {m ? t(`agentsorch.effort_${m}`) : t("agentsorch.effort_default")}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("agentsorch.name")}
        <input name="name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      <label class="zv-orch-wide">
        {t("agentsorch.prompt")}
        <textarea name="prompt" rows={3} value={prompt} onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)} />
      </label>
      <button type="submit" data-action="start" disabled={busy || !prompt.trim()}>
        {t("agentsorch.start")}
      </button>
      {failed ? <ErrorBox message={failed} /> : null}
    </form>
  );
}

// The tab's own line, its memory points and one bar per agent in its lane,
// over the stretch of time the tab spans.
function Graph({ v, tab }: { v: OrchView; tab: AVTab }) {
  const lanes = laneCount(tab);
  const ax = tabAxis(v, tab);
  const own = barSpan(ax, tab.started, setTime(tab.ended) || tab.last_at, !setTime(tab.ended) && answering(tab.status));
  const pct = (x: number) => `${(x * 100).toFixed(2)}%`;
  return (
    <div class="zv-orch-graphbox">
      <div class="zv-orch-graph" data-field="graph" style={{ height: `${lanes * 1.6 + 0.4}rem` }}>
        <div class="zv-orch-bar zv-orch-own" data-lane="0" style={{ top: "0.2rem", left: pct(own.left), width: pct(own.width) }} title={tab.name} />
        {tab.points.map((p) => (
          <span
            key={p.id}
            class={`zv-orch-point zv-orch-k-${p.kind}`}
            data-point={p.id}
            style={{ top: "0.2rem", left: pct(axisAt(ax.from, ax.to, p.ts)) }}
            title={`${p.kind}: ${p.summary}`}
          />
        ))}
        {tab.agents.map((a) => {
          const s = barSpan(ax, a.at, a.ended, a.status === "running");
          const top = `${a.lane * 1.6 + 0.2}rem`;
          return (
            <div key={a.id} data-agent={a.id} data-lane={a.lane} data-status={a.status}>
              <div class={`zv-orch-bar zv-agent-${a.status}`} style={{ top, left: pct(s.left), width: pct(s.width) }} title={`${a.name}${a.result ? ": " + a.result : ""}`}>
                <span class="zv-orch-bar-label">{a.name}</span>
              </div>
              {a.points.map((p) => (
                <span key={p.id} class={`zv-orch-point zv-orch-k-${p.kind}`} style={{ top, left: pct(axisAt(ax.from, ax.to, p.ts)) }} title={`${p.kind}: ${p.summary}`} />
              ))}
            </div>
          );
        })}
      </div>
      <div class="zv-orch-axis zv-muted">
        <Time value={ax.from} relative={false} />
        <Time value={ax.to} relative={false} />
      </div>
    </div>
  );
}

function EventLine({ e }: { e: OrchEvent }) {
  switch (e.k) {
    case "user":
      return <div class="zv-orch-ev zv-orch-user">{e.text}</div>;
    case "text":
      return <div class="zv-orch-ev zv-orch-text">{e.text}</div>;
    case "tool":
      return (
        <div class="zv-orch-ev zv-orch-tool">
          <b>{e.name}</b> <span class="zv-mono">{e.input}</span>
        </div>
      );
    case "result":
      return <div class={`zv-orch-ev zv-orch-result${e.ok === false ? " zv-bad" : ""}`}>{e.text || (e.ok === false ? t("agentsorch.failed") : "✓")}</div>;
    case "perm":
      return (
        <div class="zv-orch-ev zv-orch-perm">
          {tn("agentsorch.perm_asked", { tool: e.name || "" })} <span class="zv-mono">{e.input}</span>
        </div>
      );
    case "perm_answer":
      return <div class="zv-orch-ev zv-muted">{e.ok ? t("agentsorch.allowed") : t("agentsorch.denied")}</div>;
    case "end":
      return (
        <div class={`zv-orch-ev zv-orch-end${e.ok === false ? " zv-bad" : ""}`}>
          {e.ok === false ? t("agentsorch.turn_failed") : t("agentsorch.turn_done")}
          {e.cost ? <span class="zv-muted"> {tn("agentsorch.cost", { usd: e.cost.toFixed(4) })}</span> : null}
          {e.ok === false && e.text ? <div>{e.text}</div> : null}
        </div>
      );
    default:
      return <div class="zv-orch-ev zv-orch-system zv-muted">{e.text}</div>;
  }
}

function PermBox({ project, id, req, onDone }: { project: string; id: string; req: PermReq; onDone: () => void }) {
  const [why, setWhy] = useState("");
  const [failed, setFailed] = useState("");
  const answer = async (allow: boolean) => {
    const r = await post(projectPath(project, `orch/${id}/perm`), { req: req.req, allow, why });
    if (r.kind !== "ok") setFailed(r.message);
    onDone();
  };
  return (
    <div class="zv-orch-permbox" data-perm={req.req}>
      <div>
        {tn("agentsorch.perm_asked", { tool: req.tool || "" })} <span class="zv-mono">{req.input}</span>
      </div>
      {req.desc ? <div class="zv-muted">{req.desc}</div> : null}
      <input name="why" placeholder={t("agentsorch.reason")} value={why} onInput={(e) => setWhy((e.target as HTMLInputElement).value)} />
      <button type="button" data-action="allow" onClick={() => void answer(true)}>
        {t("agentsorch.allow")}
      </button>
      <button type="button" data-action="deny" onClick={() => void answer(false)}>
        {t("agentsorch.deny")}
      </button>
      {failed ? <ErrorBox message={failed} /> : null}
    </div>
  );
}

// An open conversation: its stream from the last number seen, the pending
// permission requests, the send box and the stop button.
function Conversation({ project, tab, onChanged }: { project: string; tab: AVTab; onChanged: () => void }) {
  const [events, setEvents] = useState<OrchEvent[]>([]);
  const [status, setStatus] = useState(tab.status);
  const [pending, setPending] = useState<PermReq[]>([]);
  const [prompt, setPrompt] = useState("");
  const [failed, setFailed] = useState("");
  const [kick, setKick] = useState(0);
  const last = useRef(0);
  useEffect(() => {
    last.current = 0;
    setEvents([]);
  }, [tab.id]);
  useEffect(() => {
    let stop = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ctl = new AbortController();
    const poll = async () => {
      const r = await api<EventsPage>(projectPath(project, `orch/${tab.id}/events`), { query: { after: last.current }, signal: ctl.signal }).catch(() => undefined);
      if (stop) return;
      if (r && r.kind === "ok") {
        last.current = Math.max(last.current, r.data.last);
        setEvents((shown) => mergeEvents(shown, r.data.events || []));
        setStatus(r.data.status);
        setPending(r.data.pending || []);
      }
      timer = setTimeout(poll, kEventsPoll);
    };
    void poll();
    return () => {
      stop = true;
      ctl.abort();
      if (timer) clearTimeout(timer);
    };
  }, [project, tab.id, kick]);
  const send = async () => {
    setFailed("");
    const r = await post(projectPath(project, `orch/${tab.id}/send`), { prompt });
    if (r.kind !== "ok") setFailed(r.message);
    else setPrompt("");
    setKick((n) => n + 1);
    onChanged();
  };
  const stopIt = async () => {
    await post(projectPath(project, `orch/${tab.id}/stop`), {});
    setKick((n) => n + 1);
    onChanged();
  };
  const busy = answering(status);
  return (
    <div class="zv-orch-conv" data-field="conversation" data-orch={tab.id} data-status={status}>
      <div class="zv-orch-stream" data-field="stream">
        {events.map((e) => (
          <div key={e.seq} data-seq={e.seq} data-k={e.k}>
            <EventLine e={e} />
          </div>
        ))}
      </div>
      {pending.map((p) => (
        <PermBox key={p.req} project={project} id={tab.id} req={p} onDone={() => setKick((n) => n + 1)} />
      ))}
      <div class="zv-orch-send">
        <textarea name="send" rows={2} value={prompt} placeholder={t("agentsorch.next_prompt")} onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)} />
        <button type="button" data-action="send" disabled={busy || !prompt.trim() || status === "stopped"} onClick={() => void send()}>
          {t("agentsorch.send")}
        </button>
        <button type="button" data-action="stop" disabled={status === "stopped"} onClick={() => void stopIt()}>
          {t("agentsorch.stop")}
        </button>
      </div>
      {failed ? <ErrorBox message={failed} /> : null}
    </div>
  );
}

function Checklist({ project, task, onTicked }: { project: string; task: AVTask; onTicked: () => void }) {
  const [failed, setFailed] = useState("");
  const tick = async (item: number, done: boolean) => {
    setFailed("");
    const r = await post(projectPath(project, "orch/task-check"), { task: task.id, item, done });
    if (r.kind !== "ok") setFailed(r.message);
    onTicked();
  };
  return (
    <div class="zv-orch-task" data-field="task" data-task={task.id}>
      <div>
        <b>{task.key}</b> {task.title} <span class="zv-muted">{tn("agentsorch.pct", { pct: task.pct })}</span>
      </div>
      {task.checklist.length === 0 ? <p class="zv-muted">{t("agentsorch.no_checklist")}</p> : null}
      <ul class="zv-orch-checklist">
        {task.checklist.map((c, i) => (
          <li key={i} data-item={i} data-done={c.done ? "yes" : "no"}>
            <label>
              <input type="checkbox" checked={c.done} onChange={(e) => void tick(i, (e.target as HTMLInputElement).checked)} /> {c.text}
            </label>
          </li>
        ))}
      </ul>
      {task.note ? <p class="zv-muted">{task.note}</p> : null}
      {failed ? <ErrorBox message={failed} /> : null}
    </div>
  );
}

function Detail({ project, session }: { project: string; session: string }) {
  const [tick, setTick] = useState(0);
  const loaded = useApi<AgentDetail>(projectPath(project, "orch/agent"), { query: { session } }, [session, tick]);
  return (
    <div class="zv-orch-detail" data-field="detail" data-session={session}>
      <ApiView loaded={loaded}>
        {(d) =>
          !d.ok ? (
            <ErrorBox message={d.error || ""} />
          ) : (
            <>
              {d.task ? <Checklist project={project} task={d.task} onTicked={() => setTick((n) => n + 1)} /> : <p class="zv-muted">{t("agentsorch.no_task")}</p>}
              <h4>{tn("agentsorch.steps", { count: (d.steps || []).length })}</h4>
              <table class="zv-table zv-agents-table" data-field="steps">
                <tbody>
                  {(d.steps || []).slice(-200).map((s, i) => (
                    <tr key={i}>
                      <td>
                        <Time value={s.ts} relative={false} />
                      </td>
                      <td>{s.tool}</td>
                      <td class="zv-mono zv-orch-what">{s.what}</td>
                      <td>{s.outcome}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {d.files && d.files.length > 0 ? (
                <p data-field="files">
                  {t("agentsorch.files")}: <span class="zv-mono">{d.files.join(", ")}</span>
                </p>
              ) : null}
              {(d.docs || []).length > 0 ? (
                <ul data-field="docs">
                  {(d.docs || []).map((p) => (
                    <li key={p.id}>
                      <span class="zv-tag">{p.kind}</span> {p.summary}
                    </li>
                  ))}
                </ul>
              ) : null}
              {d.report && d.report.notes ? <p data-field="report">{d.report.notes}</p> : null}
            </>
          )
        }
      </ApiView>
    </div>
  );
}

function TabBody({ project, v, tab, onChanged }: { project: string; v: OrchView; tab: AVTab; onChanged: () => void }) {
  const [detail, setDetail] = useState(false);
  return (
    <div class="zv-orch-tab" data-field="tab" data-tab={tab.id}>
      <dl class="zv-kv">
        <dt>{t("agentsorch.provider")}</dt>
        <dd>
          {tab.provider}
          {tab.model ? <span class="zv-mono"> {tab.model}</span> : null}
          {tab.perm ? <span class="zv-muted"> · {t(`agentsorch.perm_${tab.perm}`)}</span> : null}
        </dd>
        <dt>{t("agentsorch.started")}</dt>
        <dd>
          <Time value={tab.started} />
        </dd>
        {tab.cost_usd ? (
          <>
            <dt>{t("agentsorch.cost_total")}</dt>
            <dd>{tn("agentsorch.cost", { usd: tab.cost_usd.toFixed(4) })}</dd>
          </>
        ) : null}
        {tab.err ? (
          <>
            <dt>{t("agentsorch.notice")}</dt>
            <dd class="zv-bad">{tab.err}</dd>
          </>
        ) : null}
      </dl>
      <Graph v={v} tab={tab} />
      {tab.turns.length > 0 ? (
        <ol class="zv-orch-turns" data-field="turns">
          {tab.turns.map((u) => (
            <li key={u.n} data-turn={u.n} data-status={u.status}>
              <span class="zv-orch-prompt">{u.text}</span> <StatusTag status={u.status} />
              {u.result ? <div class="zv-muted">{u.result}</div> : null}
            </li>
          ))}
        </ol>
      ) : null}
      {tab.files && tab.files.length > 0 ? (
        <p class="zv-muted">
          {t("agentsorch.files")}: <span class="zv-mono">{tab.files.join(", ")}</span>
        </p>
      ) : null}
      {tab.kind === "page" ? <Conversation project={project} tab={tab} onChanged={onChanged} /> : null}
      {tab.session ? (
        <button type="button" data-action="detail" aria-pressed={detail} onClick={() => setDetail(!detail)}>
          {t("agentsorch.detail")}
        </button>
      ) : null}
      {detail && tab.session ? <Detail project={project} session={tab.session} /> : null}
    </div>
  );
}

export function Conversations({ project }: { project: string }) {
  const [win, setWin] = useState<WindowName>("today");
  const [picked, setPicked] = useState("");
  const [tick, setTick] = useState(0);
  const [starting, setStarting] = useState(false);
  // The bounds of the last 24 hours or 7 days move on by the minute, so the
  // polls of one minute ask for the same window.
  const minute = Math.floor(Date.now() / 60_000);
  const query = useMemo(() => windowQuery(win, Date.now()), [win, minute]);
  const view = useApi<OrchView>(projectPath(project, "orch/view"), { query }, [project, win, tick], kViewPoll);
  return (
    <Section title={t("agentsorch.title")}>
      <div data-section="orch">
        <HooksHint project={project} />
        <div class="zv-tabs" data-field="window">
          {(["today", "day", "week"] as WindowName[]).map((w) => (
            <button key={w} type="button" data-window={w} aria-pressed={win === w} onClick={() => setWin(w)}>
              {t(`agentsorch.window_${w}`)}
            </button>
          ))}
          <button type="button" data-action="new" aria-pressed={starting} onClick={() => setStarting(!starting)}>
            {t("agentsorch.new")}
          </button>
        </div>
        <ApiView loaded={view}>
          {(v) => {
            const tab = v.tabs.find((x) => x.id === picked);
            return (
              <>
                <Summary v={v} />
                {starting ? (
                  <StartForm
                    project={project}
                    v={v}
                    onStarted={(id) => {
                      setStarting(false);
                      setWin("today");
                      setPicked(id);
                      setTick((n) => n + 1);
                    }}
                  />
                ) : null}
                {v.tabs.length === 0 ? <p class="zv-muted">{t("agentsorch.no_tabs")}</p> : null}
                <div class="zv-orch-tabs" role="tablist">
                  {v.tabs.map((x) => (
                    <button
                      key={x.id}
                      type="button"
                      role="tab"
                      data-tab={x.id}
                      data-kind={x.kind}
                      data-status={x.status}
                      aria-selected={x.id === picked}
                      onClick={() => setPicked(x.id === picked ? "" : x.id)}
                    >
                      {x.name || x.id} <StatusTag status={x.status} />
                      {x.pending ? <span class="zv-tag zv-warn">{tn("agentsorch.pending", { count: x.pending })}</span> : null}
                      {x.agents.length > 0 ? <span class="zv-muted"> · <Num value={x.agents.length} /></span> : null}
                    </button>
                  ))}
                </div>
                {tab ? <TabBody key={tab.id} project={project} v={v} tab={tab} onChanged={() => setTick((n) => n + 1)} /> : null}
                {v.shared.length > 0 ? (
                  <div data-field="shared">
                    <h4>{t("agentsorch.shared")}</h4>
                    <ul>
                      {v.shared.map((s) => (
                        <li key={s.path}>
                          <span class="zv-mono">{s.path}</span> <span class="zv-muted">{s.who.join(", ")}</span>
                        </li>
                      ))}
                    </ul>
                  </div>
                ) : null}
                {v.overlaps.length > 0 ? (
                  <div data-field="overlaps">
                    <h4>{t("agentsorch.overlaps")}</h4>
                    <ul>
                      {v.overlaps.map((o) => (
                        <li key={o}>{o}</li>
                      ))}
                    </ul>
                  </div>
                ) : null}
              </>
            );
          }}
        </ApiView>
      </div>
    </Section>
  );
}
