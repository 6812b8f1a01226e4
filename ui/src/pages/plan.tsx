// Work: plan. The tasks of a team project: the list by role (a member sees
// their own tasks, the owner and admins every task), each with its status,
// health, progress, dates and assignee; a task's detail with its history;
// the create and edit forms (the server's refusal texts are shown as given,
// and a stale save offers to reload); confirming the actual percent and
// deleting for the owner and admins; code links added and removed; and the
// code view of every task's branches, commits and pull requests; the plan
// send, confirm done, send back with a reason and progress reports. The
// "My tasks" tab holds the person's own tasks (planmine.tsx), on every
// project; a project of no team shows the server's message in place of the
// team's tasks. The "Live" tab (planlive.tsx) shows the agents at work, the
// proposals and the hours lanes; the task rows carry their dependency
// states.
import { useState } from "preact/hooks";
import { api, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ErrorBox, Loading, PageHead, ProgressBar, Section, Time, useApi } from "../core/ui";
import { ProgressForm, SendBackForm, SendPlan } from "./planflow";
import { MyTasks } from "./planmine";
import { DepBadges, LiveTab } from "./planlive";

interface Link {
  kind: string;
  value: string;
  title?: string;
  auto?: string;
  removed?: boolean;
}

interface Task {
  id: string;
  key: string;
  title: string;
  description?: string;
  assignee_email?: string;
  start_date?: string;
  due_date?: string;
  status: string;
  planned_pct?: number;
  actual_pct?: number;
  proposed_pct: number;
  pct_confirmed: boolean;
  structure_readonly: boolean;
  overdue?: boolean;
  health?: string;
  pending_send?: boolean;
  progress_agent?: number;
  sent_back_reason?: string;
  links?: Link[];
  updated_at: string;
}

interface History {
  ts: string;
  actor: string;
  field: string;
  old?: string;
  new?: string;
}

interface ListView {
  tasks: Task[];
  count: number;
  role: string;
  me: string;
  can_edit: boolean;
}

interface CodeCommit {
  hash: string;
  short: string;
  subject?: string;
  ts?: number;
  auto?: string;
}

interface CodeView {
  branches: string[];
  commits: CodeCommit[];
  prs: Link[];
}

const statuses = ["open", "in_progress", "proposed_done", "done"];

interface Form {
  title: string;
  assignee_email: string;
  status: string;
  start_date: string;
  due_date: string;
  planned_pct: string;
  description: string;
}

function formOf(task?: Task): Form {
  return {
    title: task?.title ?? "",
    assignee_email: task?.assignee_email ?? "",
    status: task?.status ?? "open",
    start_date: task?.start_date ?? "",
    due_date: task?.due_date ?? "",
    planned_pct: String(task?.planned_pct ?? 0),
    description: task?.description ?? "",
  };
}

// Only the fields the person changed are sent, so an assignee's save carries
// only what they may change.
function changes(form: Form, task?: Task): Record<string, unknown> {
  const base = formOf(task);
  const out: Record<string, unknown> = {};
  for (const k of Object.keys(form) as (keyof Form)[]) {
    if (task && form[k] === base[k]) continue;
    if (k === "planned_pct") out[k] = Number(form[k]) || 0;
    else if (form[k] !== "" || task) out[k] = form[k];
  }
  if (task) out.updated_at = task.updated_at;
  return out;
}

function TaskForm({ project, task, onDone }: { project: string; task?: Task; onDone: () => void }) {
  const [form, setForm] = useState<Form>(formOf(task));
  const [error, setError] = useState("");
  const [stale, setStale] = useState(false);
  const [busy, setBusy] = useState(false);
  const set = (k: keyof Form) => (e: Event) => setForm({ ...form, [k]: (e.target as HTMLInputElement).value });
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    setStale(false);
    const path = projectPath(project, task ? `tasks/${encodeURIComponent(task.id)}` : "tasks");
    const r = await api(path, { method: task ? "PATCH" : "POST", body: changes(form, task) });
    setBusy(false);
    if (r.kind === "ok") return onDone();
    if (r.kind === "error" && r.code === "stale") setStale(true);
    setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  const field = (k: keyof Form, label: string, type: "text" | "email" | "date" | "number" = "text") => (
    <label class="zv-field">
      <span>{label}</span>
      <input type={type as "text"} name={k} value={form[k]} onInput={set(k)} />
    </label>
  );
  return (
    <form class="zv-plan-form" data-form={task ? "edit" : "create"} onSubmit={save}>
      {field("title", t("plan.f_title"))}
      {field("assignee_email", t("plan.f_assignee"), "email")}
      <label class="zv-field">
        <span>{t("plan.f_status")}</span>
        <select name="status" value={form.status} onChange={set("status")}>
          {statuses.map((s) => (
            <option key={s} value={s}>
              {t(`plan.s_${s}`)}
            </option>
          ))}
        </select>
      </label>
      {field("start_date", t("plan.f_start"), "date")}
      {field("due_date", t("plan.f_due"), "date")}
      {field("planned_pct", t("plan.f_planned"), "number")}
      <label class="zv-field">
        <span>{t("plan.f_description")}</span>
        <textarea name="description" value={form.description} onInput={set("description")} />
      </label>
      {error ? <ErrorBox message={error} /> : null}
      {stale ? (
        <button type="button" data-action="reload" onClick={onDone}>
          {t("plan.reload")}
        </button>
      ) : null}
      <button type="submit" data-action="save" disabled={busy}>
        {task ? t("plan.save") : t("plan.create")}
      </button>
    </form>
  );
}

function Detail({ project, id, canEdit, me, onChanged }: { project: string; id: string; canEdit: boolean; me: string; onChanged: () => void }) {
  const loaded = useApi<{ task: Task; history: History[] }>(projectPath(project, `tasks/${encodeURIComponent(id)}`), {}, [id]);
  const [editing, setEditing] = useState(false);
  const [flow, setFlow] = useState<"" | "send-back" | "progress">("");
  const [error, setError] = useState("");
  const [kind, setKind] = useState("commit");
  const [value, setValue] = useState("");
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok") return <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  const { task, history } = r.data;
  const done = () => {
    setEditing(false);
    setFlow("");
    loaded.reload();
    onChanged();
  };
  const act = async (path: string, method: string, body?: unknown) => {
    setError("");
    const x = await api(projectPath(project, path), { method, body });
    if (x.kind === "ok") done();
    else setError(x.kind === "absent" ? t("api.absent") : x.message);
  };
  const link = (remove: boolean, k: string, v: string) =>
    act(`tasks/${encodeURIComponent(task.id)}/link`, "POST", { kind: k, value: v, remove });
  return (
    <Section title={`${task.key} ${task.title}`}>
      <div data-detail={task.id}>
        {task.description ? <p data-field="description">{task.description}</p> : null}
        <p class="zv-muted">
          {t("plan.actual")}: <span data-field="actual">{task.pct_confirmed ? `${task.actual_pct ?? 0}%` : "—"}</span> · {t("plan.proposed")}:{" "}
          {task.proposed_pct}%
        </p>
        {task.status === "sent_back" && task.sent_back_reason ? (
          <p class="zv-warn" data-field="sent-back-reason">
            {t("plan.s_sent_back")}: {task.sent_back_reason}
          </p>
        ) : null}
        {error ? <ErrorBox message={error} /> : null}
        <div class="zv-actions">
          <button type="button" data-action="edit" onClick={() => setEditing(!editing)}>
            {t("plan.edit")}
          </button>
          {canEdit || (task.assignee_email ?? "").toLowerCase() === me.toLowerCase() ? (
            <>
              {task.status !== "done" ? (
                <button type="button" data-action="confirm-done" onClick={() => act(`tasks/${encodeURIComponent(task.id)}/confirm-done`, "POST", { updated_at: task.updated_at })}>
                  {t("plan.confirm_done")}
                </button>
              ) : null}
              <button type="button" data-action="send-back" onClick={() => setFlow(flow === "send-back" ? "" : "send-back")}>
                {t("plan.send_back")}
              </button>
              <button type="button" data-action="progress" onClick={() => setFlow(flow === "progress" ? "" : "progress")}>
                {t("plan.progress")}
              </button>
            </>
          ) : null}
          {canEdit ? (
            <>
              <button type="button" data-action="confirm" onClick={() => act(`tasks/${encodeURIComponent(task.id)}/confirm`, "POST", {})}>
                {t("plan.confirm")}
              </button>
              <button
                type="button"
                data-action="delete"
                onClick={() => {
                  if (confirm(t("plan.delete_ask"))) act(`tasks/${encodeURIComponent(task.id)}`, "DELETE");
                }}
              >
                {t("plan.delete")}
              </button>
            </>
          ) : null}
        </div>
        {editing ? <TaskForm project={project} task={task} onDone={done} /> : null}
        {flow === "send-back" ? <SendBackForm project={project} task={task} onDone={done} /> : null}
        {flow === "progress" ? <ProgressForm project={project} base="tasks" task={task} onDone={done} /> : null}
        <h4>{t("plan.links")}</h4>
        <ul data-section="links">
          {(task.links ?? [])
            .filter((l) => !l.removed)
            .map((l) => (
              <li key={`${l.kind}|${l.value}`} data-link={`${l.kind}:${l.value}`}>
                <span class="zv-mono">
                  {l.kind}: {l.value}
                </span>{" "}
                <button type="button" data-action="unlink" onClick={() => link(true, l.kind, l.value)}>
                  {t("plan.unlink")}
                </button>
              </li>
            ))}
        </ul>
        <form
          class="zv-plan-link"
          onSubmit={(e) => {
            e.preventDefault();
            link(false, kind, value);
            setValue("");
          }}
        >
          <select name="kind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
            <option value="commit">{t("plan.k_commit")}</option>
            <option value="branch">{t("plan.k_branch")}</option>
            <option value="pr">{t("plan.k_pr")}</option>
          </select>
          <input name="value" value={value} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
          <button type="submit" data-action="link">
            {t("plan.link")}
          </button>
        </form>
        <h4>{t("plan.history")}</h4>
        <table class="zv-table" data-section="history">
          <tbody>
            {history.map((h, i) => (
              <tr key={i} data-field={h.field}>
                <td>
                  <Time value={h.ts} />
                </td>
                <td>{h.actor}</td>
                <td>{h.field}</td>
                <td class="zv-mono">{h.field === "deleted" || h.field === "superseded" ? "" : `${h.old ?? ""} → ${h.new ?? ""}`}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </Section>
  );
}

function Code({ project }: { project: string }) {
  const loaded = useApi<{ code: Record<string, CodeView> }>(projectPath(project, "tasks/code"), {}, [project]);
  const list = useApi<ListView>(projectPath(project, "tasks"), {}, [project]);
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok") return <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  const keys = new Map<string, string>();
  if (list.result?.kind === "ok") for (const x of list.result.data.tasks) keys.set(x.id, `${x.key} ${x.title}`);
  const ids = Object.keys(r.data.code);
  if (ids.length === 0) return <p class="zv-muted" data-section="code">{t("plan.no_code")}</p>;
  return (
    <div data-section="code">
      {ids.map((id) => {
        const v = r.data.code[id];
        return (
          <Section key={id} title={keys.get(id) ?? id}>
            <div data-code={id}>
              <p>
                <strong>{t("plan.branches")}</strong>{" "}
                {v.branches.map((b) => (
                  <span key={b} class="zv-tag zv-mono" data-branch={b}>
                    {b}{" "}
                  </span>
                ))}
              </p>
              <ul>
                {v.commits.map((c) => (
                  <li key={c.hash} data-commit={c.short}>
                    <span class="zv-mono">{c.short}</span> {c.subject ?? ""} {c.ts ? <Time value={c.ts * 1000} /> : null}
                  </li>
                ))}
              </ul>
              <ul>
                {v.prs.map((p) => (
                  <li key={p.value} data-pr={p.value}>
                    {p.title || p.value}
                  </li>
                ))}
              </ul>
            </div>
          </Section>
        );
      })}
    </div>
  );
}

function PlanPage({ project }: PageProps) {
  const loaded = useApi<ListView>(projectPath(project, "tasks"), {}, [project], 20000);
  const [open, setOpen] = useState("");
  const [creating, setCreating] = useState(false);
  const [view, setView] = useState<"list" | "code" | "mine" | "live">("list");
  const [liveMine, setLiveMine] = useState(false);
  const r = loaded.result;
  const deps = useApi<{ deps?: Record<string, { on: string; task_id?: string; state: string; pct: number }[]> }>(
    view === "list" && r?.kind === "ok" ? projectPath(project, "tasks/live") : null,
    {},
    [project, view],
  );
  const depsOf = deps.result?.kind === "ok" ? (deps.result.data.deps ?? {}) : {};
  const head = (
    <PageHead title={t("plan.title")}>
      <button type="button" data-action="view-list" aria-pressed={view === "list"} onClick={() => setView("list")}>
        {t("plan.list")}
      </button>
      <button type="button" data-action="view-code" aria-pressed={view === "code"} onClick={() => setView("code")}>
        {t("plan.code")}
      </button>
      <button type="button" data-action="view-mine" aria-pressed={view === "mine"} onClick={() => setView("mine")}>
        {t("plan.mine")}
      </button>
      <button type="button" data-action="view-live" aria-pressed={view === "live"} onClick={() => setView("live")}>
        {t("plan.live")}
      </button>
    </PageHead>
  );
  if (view === "live") {
    const personal = liveMine || (r !== undefined && r.kind !== "ok");
    return (
      <div class="zv-plan">
        {head}
        {r?.kind === "ok" ? (
          <div class="zv-actions">
            <button type="button" data-action="live-team" aria-pressed={!personal} onClick={() => setLiveMine(false)}>
              {t("plan.list")}
            </button>
            <button type="button" data-action="live-mine" aria-pressed={personal} onClick={() => setLiveMine(true)}>
              {t("plan.mine")}
            </button>
          </div>
        ) : null}
        {r === undefined ? <Loading /> : <LiveTab project={project} personal={personal} />}
      </div>
    );
  }
  if (view === "mine")
    return (
      <div class="zv-plan">
        {head}
        <MyTasks project={project} />
      </div>
    );
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok")
    return (
      <div class="zv-plan">
        {head}
        <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />
      </div>
    );
  const v = r.data;
  return (
    <div class="zv-plan">
      {head}
      <p class="zv-muted" data-field="role">
        {v.me} · {v.role}
      </p>
      {view === "code" ? (
        <Code project={project} />
      ) : (
        <>
          <button type="button" data-action="new" onClick={() => setCreating(!creating)}>
            {t("plan.new")}
          </button>
          {v.can_edit ? <SendPlan project={project} onDone={loaded.reload} /> : null}
          {creating ? (
            <TaskForm
              project={project}
              onDone={() => {
                setCreating(false);
                loaded.reload();
              }}
            />
          ) : null}
          {v.tasks.length === 0 ? (
            <p class="zv-muted" data-section="tasks" data-field="none">
              {t("plan.none")}
            </p>
          ) : (
            <table class="zv-table" data-section="tasks">
              <thead>
                <tr>
                  <th>{t("plan.f_key")}</th>
                  <th>{t("plan.f_title")}</th>
                  <th>{t("plan.f_status")}</th>
                  <th>{t("plan.f_progress")}</th>
                  <th>{t("plan.f_due")}</th>
                  <th>{t("plan.f_assignee")}</th>
                </tr>
              </thead>
              <tbody>
                {v.tasks.map((x) => (
                  <tr key={x.id} data-task={x.id} data-key={x.key} onClick={() => setOpen(open === x.id ? "" : x.id)}>
                    <td class="zv-mono">{x.key}</td>
                    <td data-field="title">
                      {x.title}
                      {x.pending_send ? <span class="zv-tag"> {t("plan.pending")}</span> : null} <DepBadges deps={depsOf[x.id]} />
                    </td>
                    <td data-field="status">
                      {t(`plan.s_${x.status}`)}
                      {x.health && x.health !== "ok" ? <span class="zv-tag"> {x.health}</span> : null}
                    </td>
                    <td>
                      <ProgressBar fraction={(x.pct_confirmed ? (x.actual_pct ?? 0) : x.proposed_pct) / 100} label={`${x.pct_confirmed ? (x.actual_pct ?? 0) : x.proposed_pct}%`} />
                    </td>
                    <td class={x.overdue ? "zv-warn" : ""}>{x.due_date ?? ""}</td>
                    <td>{x.assignee_email ?? ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {open ? <Detail project={project} id={open} canEdit={v.can_edit} me={v.me} onChanged={loaded.reload} /> : null}
        </>
      )}
    </div>
  );
}

registerPage("plan", PlanPage);
