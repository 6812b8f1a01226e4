// Settings: outbox. The memory writes made while the daemon was down, waiting
// in a project's outbox (<root>/.zorvane/outbox) or the user outbox: where each
// waits, the route it goes to, how long it has waited, and the items that can
// never go through (moved to failed/ with their reason). "Send now" flushes
// every outbox to the daemon and shows what went through.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { registerPage } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";

interface QueuedItem {
  file: string;
  path: string;
  queued: string;
  reason?: string;
  why?: string;
}

interface OutboxView {
  count: number;
  queued: QueuedItem[] | null;
  failed: number;
  failed_items?: QueuedItem[] | null;
}

interface FlushResult {
  sent: number;
  kept: number;
  failed: number;
}

const projectMark = "/.zorvane/outbox/";

// Where an item waits: the project root of a project outbox, or the user outbox.
function place(file: string): { kind: "project" | "user"; root: string } {
  const at = file.indexOf(projectMark);
  return at >= 0 ? { kind: "project", root: file.slice(0, at) } : { kind: "user", root: "" };
}

// A zero queue time (an item without one) shows as unknown.
function queuedAt(v: string): string {
  const d = new Date(v);
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() < 2000 ? "" : v;
}

function name(file: string): string {
  return file.slice(file.lastIndexOf("/") + 1);
}

function OutboxPage() {
  const loaded = useApi<OutboxView>("/api/outbox", {}, [], 15000);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [done, setDone] = useState<FlushResult | null>(null);
  const send = async () => {
    setBusy(true);
    setError("");
    const r = await post<FlushResult>("/api/outbox", {});
    setBusy(false);
    if (r.kind === "ok") setDone(r.data);
    else setError(r.kind === "absent" ? t("api.absent") : r.message);
    loaded.reload();
  };
  return (
    <div class="zv-outbox">
      <PageHead title={t("outbox.title")}>
        <button type="button" data-action="send" disabled={busy} onClick={send}>
          {t("outbox.send")}
        </button>
      </PageHead>
      <p class="zv-muted">{t("outbox.about")}</p>
      {error ? <ErrorBox message={error} /> : null}
      {done ? (
        <p data-field="result">{t("outbox.result", { sent: done.sent, kept: done.kept, failed: done.failed })}</p>
      ) : null}
      <ApiView loaded={loaded}>
        {(v) => {
          const pending = (v.queued ?? []).map((q) => ({ ...q, state: "pending" as const }));
          const failed = (v.failed_items ?? []).map((q) => ({ ...q, state: "failed" as const }));
          const rows = [...pending, ...failed];
          return (
            <>
              <p data-section="counts">
                <span data-count="pending">{t("outbox.n_pending", { n: v.count })}</span>
                {" · "}
                <span data-count="failed">{t("outbox.n_failed", { n: v.failed })}</span>
              </p>
              <Section title={t("outbox.queue")}>
                {rows.length === 0 ? (
                  <p class="zv-muted" data-section="outbox" data-field="none">
                    {t("outbox.none")}
                  </p>
                ) : (
                  <table class="zv-table" data-section="outbox">
                    <thead>
                      <tr>
                        <th>{t("outbox.f_where")}</th>
                        <th>{t("outbox.f_path")}</th>
                        <th>{t("outbox.f_age")}</th>
                        <th>{t("outbox.f_state")}</th>
                      </tr>
                    </thead>
                    <tbody>
                      {rows.map((q) => {
                        const p = place(q.file);
                        return (
                          <tr key={q.file} data-item={name(q.file)} data-state={q.state}>
                            <td data-field="where">
                              {p.kind === "project" ? t("outbox.project") : t("outbox.user")}
                              {p.root ? <span class="zv-muted zv-mono"> · {p.root}</span> : null}
                            </td>
                            <td data-field="path" class="zv-mono">
                              {q.path || "—"}
                            </td>
                            <td>
                              <Time value={queuedAt(q.queued) || null} />
                            </td>
                            <td data-field="state">
                              {q.state === "failed" ? (
                                <>
                                  <span class="zv-tag">{t("outbox.failed")}</span>
                                  {q.why ? <span data-field="why"> {q.why}</span> : null}
                                </>
                              ) : (
                                <>
                                  <span class="zv-tag">{t("outbox.pending")}</span>
                                  {q.reason ? <span class="zv-muted" data-field="reason"> {q.reason}</span> : null}
                                </>
                              )}
                            </td>
                          </tr>
                        );
                      })}
                    </tbody>
                  </table>
                )}
              </Section>
            </>
          );
        }}
      </ApiView>
    </div>
  );
}

registerPage("outbox", OutboxPage);
