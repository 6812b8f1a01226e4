// The Manager page's standups: the reports by day and member with what was
// done, what comes next, what blocks and the tasks that moved. The team's
// owner and admins also generate a range of days (the stored marker as the
// default start), share every report again, and confirm a task's actual
// progress from a report; a member sees their own reports. A project of no
// team shows the server's refusal.
import { useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { ErrorBox, Loading, Section, useApi } from "../core/ui";
import {
  generatedMembers,
  linePct,
  localDay,
  memberLabel,
  standupsByDay,
  type Generated,
  type Reshared,
  type Standup,
  type StandupList,
  type StandupTask,
} from "./managerstandupsdata";

function Lines({ name, items }: { name: string; items: string[] }) {
  if (!items || items.length === 0) return null;
  return (
    <>
      <h5>{t(`manager.st_${name}`)}</h5>
      <ul data-list={name}>
        {items.map((x, i) => (
          <li key={i}>{x}</li>
        ))}
      </ul>
    </>
  );
}

function TaskLine({ project, report, line, admin, onDone }: { project: string; report: Standup; line: StandupTask; admin: boolean; onDone: () => void }) {
  const [pct, setPct] = useState(String(linePct(line)));
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState("");
  const confirm = async () => {
    setBusy(true);
    setErr("");
    const n = Number(pct);
    const body = pct.trim() === "" || !Number.isInteger(n) ? { task_id: line.task_id } : { task_id: line.task_id, pct: n };
    const r = await post(projectPath(project, `manager/reports/${encodeURIComponent(report.id)}/confirm`), body);
    setBusy(false);
    if (r.kind === "ok") onDone();
    else setErr(r.message);
  };
  return (
    <li data-task={line.key}>
      <span class="zv-mono">{line.key}</span> {line.title} <span class="zv-tag">{t(`plan.s_${line.status}`)}</span>{" "}
      {line.confirmed ? (
        <span data-field="confirmed">{t("manager.st_confirmed", { pct: String(line.actual_pct || 0), by: line.confirmed_by || "" })}</span>
      ) : (
        <span data-field="proposed">{t("manager.st_proposed", { pct: String(line.proposed_pct), basis: line.basis })}</span>
      )}
      {admin ? (
        <span class="zv-standup-confirm">
          {" "}
          <input type="number" min={0} max={100} name="pct" aria-label={t("manager.st_pct")} value={pct} onInput={(e) => setPct((e.target as HTMLInputElement).value)} />
          <button type="button" data-action="confirm-task" disabled={busy} onClick={confirm}>
            {t("manager.st_confirm")}
          </button>
        </span>
      ) : null}
      {err ? <ErrorBox message={err} /> : null}
    </li>
  );
}

function ReportCard({ project, report, admin, onDone }: { project: string; report: Standup; admin: boolean; onDone: () => void }) {
  return (
    <div class="zv-standup" data-report={report.id} data-member={report.member_email}>
      <h4>{memberLabel(report)}</h4>
      {report.agents && report.agents.length ? <p class="zv-muted" data-field="agents">{report.agents.join(", ")}</p> : null}
      <Lines name="done" items={report.done} />
      <Lines name="next" items={report.next} />
      <Lines name="blockers" items={report.blockers} />
      {report.tasks && report.tasks.length ? (
        <>
          <h5>{t("manager.st_tasks")}</h5>
          <ul data-list="tasks">
            {report.tasks.map((l) => (
              <TaskLine key={l.task_id} project={project} report={report} line={l} admin={admin} onDone={onDone} />
            ))}
          </ul>
        </>
      ) : null}
    </div>
  );
}

function Generate({ project, list, onDone }: { project: string; list: StandupList; onDone: () => void }) {
  const [from, setFrom] = useState(list.next_from || "");
  const [to, setTo] = useState(localDay());
  const [state, setState] = useState<{ running: boolean; done?: Generated; err?: string }>({ running: false });
  const run = async (e: Event) => {
    e.preventDefault();
    setState({ running: true });
    const r = await post<Generated>(projectPath(project, "manager/reports/generate"), { from: from.trim(), to: to.trim() });
    if (r.kind === "ok") {
      setState({ running: false, done: r.data });
      onDone();
    } else setState({ running: false, err: r.message });
  };
  const g = state.done;
  return (
    <form class="zv-standup-generate" data-section="generate" onSubmit={run}>
      <label>
        {t("manager.st_from")} <input type="date" name="from" value={from} onInput={(e) => setFrom((e.target as HTMLInputElement).value)} />
      </label>{" "}
      <label>
        {t("manager.st_to")} <input type="date" name="to" value={to} onInput={(e) => setTo((e.target as HTMLInputElement).value)} />
      </label>{" "}
      <button type="submit" data-action="generate" disabled={state.running}>
        {t("manager.st_generate")}
      </button>
      {state.running ? (
        <p class="zv-muted zv-loading" data-field="running">
          {t("manager.st_running")}
        </p>
      ) : null}
      {g ? (
        <p data-field="generated">
          {t("manager.st_generated", { n: String(g.count), members: String(generatedMembers(g)), from: g.from, to: g.to })}
        </p>
      ) : null}
      {g && g.not_shared && g.not_shared.length ? (
        <>
          <p>{t("manager.st_not_shared")}</p>
          <ul data-list="not-shared">
            {g.not_shared.map((x) => (
              <li key={x}>{x}</li>
            ))}
          </ul>
        </>
      ) : null}
      {state.err ? <ErrorBox message={state.err} /> : null}
    </form>
  );
}

function Reshare({ project }: { project: string }) {
  const [state, setState] = useState<{ running: boolean; done?: Reshared; err?: string }>({ running: false });
  const run = async () => {
    setState({ running: true });
    const r = await post<Reshared>(projectPath(project, "manager/reports/reshare"), {});
    setState(r.kind === "ok" ? { running: false, done: r.data } : { running: false, err: r.message });
  };
  const d = state.done;
  return (
    <div data-section="reshare">
      <button type="button" data-action="reshare" disabled={state.running} onClick={run}>
        {t("manager.st_reshare")}
      </button>
      {state.running ? <span class="zv-muted zv-loading"> {t("manager.st_running")}</span> : null}
      {d ? <p data-field="reshared">{t("manager.st_reshared", { n: String(d.shared) })}</p> : null}
      {d && d.failed && d.failed.length ? (
        <>
          <p>{t("manager.st_failed")}</p>
          <ul data-list="failed">
            {d.failed.map((x) => (
              <li key={x}>{x}</li>
            ))}
          </ul>
        </>
      ) : null}
      {state.err ? <ErrorBox message={state.err} /> : null}
    </div>
  );
}

export function Standups({ project }: { project: string }) {
  const loaded = useApi<StandupList>(projectPath(project, "manager/reports"), {}, [project]);
  const r = loaded.result;
  let body;
  if (r === undefined) body = <Loading />;
  else if (r.kind !== "ok") body = <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />;
  else {
    const v = r.data;
    const days = standupsByDay(v.reports);
    body = (
      <>
        {v.admin ? (
          <>
            <p class="zv-muted" data-field="last-generated">
              {v.last_generated ? t("manager.st_last", { day: v.last_generated }) : t("manager.st_never")}
            </p>
            <Generate project={project} list={v} onDone={loaded.reload} />
            <Reshare project={project} />
          </>
        ) : (
          <p class="zv-muted">{t("manager.st_own")}</p>
        )}
        {days.length === 0 ? (
          <p class="zv-muted" data-field="no-standups">
            {t("manager.st_none")}
          </p>
        ) : (
          days.map((d) => (
            <div key={d.day} data-day={d.day}>
              <h4 class="zv-mono">{d.day}</h4>
              {d.reports.map((rep) => (
                <ReportCard key={rep.id} project={project} report={rep} admin={v.admin} onDone={loaded.reload} />
              ))}
            </div>
          ))
        )}
      </>
    );
  }
  return (
    <Section title={t("manager.st_title")}>
      <div data-section="standups">{body}</div>
    </Section>
  );
}
