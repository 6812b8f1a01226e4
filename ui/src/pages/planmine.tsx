// Work: plan, my tasks. The person's own tasks of a project, kept on this
// computer and never shared: the list by status, a task with its history
// (oldest first), create, edit (a stale save offers to reload), delete and
// progress reports; on a team project also the team tasks assigned to the
// person. Creating one needs a signed-in person: the refusal says so.
import { useState } from "preact/hooks";
import { api, projectPath } from "../core/api";
import { t } from "../core/lang";
import { ErrorBox, Loading, ProgressBar, Section, Time, useApi } from "../core/ui";
import { ProgressForm } from "./planflow";

interface MyTask {
  id: string;
  key: string;
  title: string;
  description?: string;
  status: string;
  start_date?: string;
  due_date?: string;
  progress_agent?: number;
  progress_note?: string;
  health?: string;
  updated_at: string;
}

interface History {
  ts: string;
  actor: string;
  field: string;
  old?: string;
  new?: string;
}

interface MyList {
  tasks: MyTask[];
  count: number;
  me: string;
  team: boolean;
  assigned: MyTask[];
}

const statuses = ["open", "in_progress", "proposed_done", "done", "sent_back"];
const noPerson = "assignee_email must be an email address";

interface Form {
  key: string;
  title: string;
  status: string;
  start_date: string;
  due_date: string;
  description: string;
}

function formOf(task?: MyTask): Form {
  return {
    key: task?.key ?? "",
    title: task?.title ?? "",
    status: task?.status ?? "open",
    start_date: task?.start_date ?? "",
    due_date: task?.due_date ?? "",
    description: task?.description ?? "",
  };
}

function MyTaskForm({ project, task, onDone }: { project: string; task?: MyTask; onDone: () => void }) {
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
    const base = formOf(task);
    const body: Record<string, unknown> = {};
    for (const k of Object.keys(form) as (keyof Form)[]) if (form[k] !== base[k] || (!task && form[k] !== "")) body[k] = form[k];
    if (task) body.updated_at = task.updated_at;
    const path = projectPath(project, task ? `mytasks/${encodeURIComponent(task.id)}` : "mytasks");
    const r = await api(path, { method: task ? "PATCH" : "POST", body });
    setBusy(false);
    if (r.kind === "ok") return onDone();
    if (r.kind === "error" && r.code === "stale") setStale(true);
    setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  const field = (k: keyof Form, label: string, type: "text" | "date" = "text") => (
    <label class="zv-field">
      <span>{label}</span>
      <input type={type as "text"} name={k} value={form[k]} onInput={set(k)} />
    </label>
  );
  return (
    <form class="zv-plan-form" data-form={task ? "my-edit" : "my-create"} onSubmit={save}>
      {field("title", t("plan.f_title"))}
      {field("key", t("plan.f_key"))}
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
      <label class="zv-field">
        <span>{t("plan.f_description")}</span>
        <textarea name="description" value={form.description} onInput={set("description")} />
      </label>
      {error ? <ErrorBox message={error} /> : null}
      {error === noPerson ? (
        <p class="zv-muted" data-field="signin-hint">
          {t("plan.my_signin")}
        </p>
      ) : null}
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

function MyDetail({ project, id, onChanged, onDeleted }: { project: string; id: string; onChanged: () => void; onDeleted: () => void }) {
  const loaded = useApi<{ task: MyTask; history: History[] }>(projectPath(project, `mytasks/${encodeURIComponent(id)}`), {}, [id]);
  const [mode, setMode] = useState<"" | "edit" | "progress">("");
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState("");
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok") return <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  const { task, history } = r.data;
  const done = () => {
    setMode("");
    loaded.reload();
    onChanged();
  };
  const remove = async () => {
    const x = await api(projectPath(project, `mytasks/${encodeURIComponent(task.id)}`), { method: "DELETE" });
    if (x.kind === "ok") onDeleted();
    else setError(x.kind === "absent" ? t("api.absent") : x.message);
  };
  return (
    <Section title={`${task.key} ${task.title}`}>
      <div data-mydetail={task.id}>
        {task.description ? <p data-field="description">{task.description}</p> : null}
        {task.progress_note ? <p class="zv-muted" data-field="note">{task.progress_note}</p> : null}
        {error ? <ErrorBox message={error} /> : null}
        <div class="zv-actions">
          <button type="button" data-action="my-edit" onClick={() => setMode(mode === "edit" ? "" : "edit")}>
            {t("plan.edit")}
          </button>
          <button type="button" data-action="my-progress" onClick={() => setMode(mode === "progress" ? "" : "progress")}>
            {t("plan.progress")}
          </button>
          <button type="button" data-action="my-delete" onClick={() => setAsking(!asking)}>
            {t("plan.delete")}
          </button>
        </div>
        {asking ? (
          <p class="zv-warn" data-field="delete-ask">
            {t("plan.my_delete_ask")}{" "}
            <button type="button" data-action="my-delete-yes" onClick={remove}>
              {t("plan.delete")}
            </button>
          </p>
        ) : null}
        {mode === "edit" ? <MyTaskForm project={project} task={task} onDone={done} /> : null}
        {mode === "progress" ? <ProgressForm project={project} base="mytasks" task={task} onDone={done} /> : null}
        <h4>{t("plan.history")}</h4>
        <table class="zv-table" data-section="my-history">
          <tbody>
            {history.map((h, i) => (
              <tr key={i} data-field={h.field}>
                <td>
                  <Time value={h.ts} />
                </td>
                <td>{h.actor}</td>
                <td>{h.field}</td>
                <td class="zv-mono">{h.field === "deleted" ? "" : `${h.old ?? ""} → ${h.new ?? ""}`}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </Section>
  );
}

function Rows({ tasks, open, onOpen, attr }: { tasks: MyTask[]; open?: string; onOpen?: (id: string) => void; attr: string }) {
  return (
    <div class="zv-scroll-x">
      <table class="zv-table" data-section={attr}>
        <thead>
          <tr>
            <th>{t("plan.f_key")}</th>
            <th>{t("plan.f_title")}</th>
            <th>{t("plan.f_status")}</th>
            <th>{t("plan.f_progress")}</th>
            <th>{t("plan.f_due")}</th>
          </tr>
        </thead>
        <tbody>
          {tasks.map((x) => (
            <tr key={x.id} data-mytask={x.id} data-key={x.key} onClick={() => onOpen?.(open === x.id ? "" : x.id)}>
              <td class="zv-mono">{x.key}</td>
              <td data-field="title">{x.title}</td>
              <td data-field="status">
                {t(`plan.s_${x.status}`)}
                {x.health && x.health !== "ok" ? <span class="zv-tag"> {x.health}</span> : null}
              </td>
              <td>
                <ProgressBar fraction={(x.progress_agent ?? 0) / 100} label={`${x.progress_agent ?? 0}%`} />
              </td>
              <td>{x.due_date ?? ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function MyTasks({ project }: { project: string }) {
  const [status, setStatus] = useState("");
  const loaded = useApi<MyList>(projectPath(project, "mytasks"), { query: { status: status || undefined } }, [project, status], 20000);
  const [open, setOpen] = useState("");
  const [creating, setCreating] = useState(false);
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok") return <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  const v = r.data;
  return (
    <div data-section="mine">
      <p class="zv-muted" data-field="my-me">
        {t("plan.my_note")} · {v.me}
      </p>
      <div class="zv-actions">
        <button type="button" data-action="my-new" onClick={() => setCreating(!creating)}>
          {t("plan.my_new")}
        </button>
        <label class="zv-field">
          <span>{t("plan.f_status")}</span>
          <select name="my-status" value={status} onChange={(e) => setStatus((e.target as HTMLSelectElement).value)}>
            <option value="">{t("plan.all")}</option>
            {statuses.map((s) => (
              <option key={s} value={s}>
                {t(`plan.s_${s}`)}
              </option>
            ))}
          </select>
        </label>
      </div>
      {creating ? (
        <MyTaskForm
          project={project}
          onDone={() => {
            setCreating(false);
            loaded.reload();
          }}
        />
      ) : null}
      {v.tasks.length === 0 ? (
        <p class="zv-muted" data-section="my-tasks" data-field="none">
          {t("plan.my_none")}
        </p>
      ) : (
        <Rows tasks={v.tasks} open={open} onOpen={setOpen} attr="my-tasks" />
      )}
      {open ? (
        <MyDetail
          project={project}
          id={open}
          onChanged={loaded.reload}
          onDeleted={() => {
            setOpen("");
            loaded.reload();
          }}
        />
      ) : null}
      {v.team ? (
        <Section title={t("plan.assigned")}>
          {v.assigned.length === 0 ? <p class="zv-muted">{t("plan.none")}</p> : <Rows tasks={v.assigned} attr="assigned" />}
        </Section>
      ) : null}
    </div>
  );
}
