// Work: plan, the person's workflow. The progress report (a percentage, a
// health word, a note and optionally a status) for a team task or a personal
// one, the send-back dialog that needs a reason before anything is sent, and
// the plan send with the members it reached. The server's refusal texts are
// shown as given; a stale answer offers to reload.
import { useState } from "preact/hooks";
import { api, projectPath } from "../core/api";
import { t } from "../core/lang";
import { ErrorBox } from "../core/ui";

export interface FlowTask {
  id: string;
  status: string;
  progress_agent?: number;
  updated_at: string;
}

function messageOf(r: { kind: string; message?: string }): string {
  return r.kind === "absent" ? t("api.absent") : (r.message ?? "");
}

// The progress form; `base` is "tasks" or "mytasks".
export function ProgressForm({ project, base, task, onDone }: { project: string; base: string; task: FlowTask; onDone: () => void }) {
  const [pct, setPct] = useState(String(task.progress_agent ?? 0));
  const [health, setHealth] = useState("ok");
  const [note, setNote] = useState("");
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [stale, setStale] = useState(false);
  const [busy, setBusy] = useState(false);
  const send = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    setStale(false);
    const body: Record<string, unknown> = { pct: Number(pct) || 0, health, note, updated_at: task.updated_at };
    if (status) body.status = status;
    const r = await api(projectPath(project, `${base}/${encodeURIComponent(task.id)}/progress`), { method: "POST", body });
    setBusy(false);
    if (r.kind === "ok") return onDone();
    if (r.kind === "error" && r.code === "stale") setStale(true);
    setError(messageOf(r));
  };
  return (
    <form class="zv-plan-form" data-form="progress" onSubmit={send}>
      <label class="zv-field">
        <span>{t("plan.f_pct")}</span>
        <input type="number" name="pct" min="0" max="100" value={pct} onInput={(e) => setPct((e.target as HTMLInputElement).value)} />
      </label>
      <label class="zv-field">
        <span>{t("plan.f_health")}</span>
        <select name="health" value={health} onChange={(e) => setHealth((e.target as HTMLSelectElement).value)}>
          {["ok", "issue", "replan"].map((h) => (
            <option key={h} value={h}>
              {t(`plan.h_${h}`)}
            </option>
          ))}
        </select>
      </label>
      <label class="zv-field">
        <span>{t("plan.f_status")}</span>
        <select name="status" value={status} onChange={(e) => setStatus((e.target as HTMLSelectElement).value)}>
          <option value="">{t("plan.keep_status")}</option>
          {["open", "in_progress", "proposed_done", "done"].map((s) => (
            <option key={s} value={s}>
              {t(`plan.s_${s}`)}
            </option>
          ))}
        </select>
      </label>
      <label class="zv-field">
        <span>{t("plan.f_note")}</span>
        <textarea name="note" value={note} onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} />
      </label>
      {error ? <ErrorBox message={error} /> : null}
      {stale ? (
        <button type="button" data-action="reload" onClick={onDone}>
          {t("plan.reload")}
        </button>
      ) : null}
      <button type="submit" data-action="send-progress" disabled={busy}>
        {t("plan.report")}
      </button>
    </form>
  );
}

// Send back with a reason: a blank reason is refused here, before sending.
export function SendBackForm({ project, task, onDone }: { project: string; task: FlowTask; onDone: () => void }) {
  const [reason, setReason] = useState("");
  const [error, setError] = useState("");
  const [stale, setStale] = useState(false);
  const send = async (e: Event) => {
    e.preventDefault();
    setStale(false);
    if (!reason.trim()) return setError(t("plan.reason_needed"));
    setError("");
    const r = await api(projectPath(project, `tasks/${encodeURIComponent(task.id)}/send-back`), {
      method: "POST",
      body: { reason, updated_at: task.updated_at },
    });
    if (r.kind === "ok") return onDone();
    if (r.kind === "error" && r.code === "stale") setStale(true);
    setError(messageOf(r));
  };
  return (
    <form class="zv-plan-form" data-form="send-back" onSubmit={send}>
      <label class="zv-field">
        <span>{t("plan.f_reason")}</span>
        <textarea name="reason" value={reason} onInput={(e) => setReason((e.target as HTMLTextAreaElement).value)} />
      </label>
      {error ? <ErrorBox message={error} /> : null}
      {stale ? (
        <button type="button" data-action="reload" onClick={onDone}>
          {t("plan.reload")}
        </button>
      ) : null}
      <button type="submit" data-action="send-back-go">
        {t("plan.send_back")}
      </button>
    </form>
  );
}

interface SentRow {
  member: string;
  n: number;
  keys: string[];
}

// The manager's plan send: every pending task, and the members reached.
export function SendPlan({ project, onDone }: { project: string; onDone: () => void }) {
  const [result, setResult] = useState<SentRow[] | null>(null);
  const [error, setError] = useState("");
  const send = async () => {
    setError("");
    const r = await api<{ sent: number; members: SentRow[] }>(projectPath(project, "tasks/send"), { method: "POST", body: {} });
    if (r.kind !== "ok") return setError(messageOf(r));
    setResult(r.data.members);
    onDone();
  };
  return (
    <div class="zv-plan-send">
      <button type="button" data-action="send-plan" onClick={send}>
        {t("plan.send_plan")}
      </button>
      {error ? <ErrorBox message={error} /> : null}
      {result !== null ? (
        <ul data-section="sent">
          {result.length === 0 ? <li class="zv-muted">{t("plan.sent_none")}</li> : null}
          {result.map((m) => (
            <li key={m.member} data-member={m.member}>
              {m.member || t("plan.unassigned")}: {m.n} ({m.keys.join(", ")})
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
