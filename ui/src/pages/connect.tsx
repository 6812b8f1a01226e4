// AI tools: one line per tool (Claude Code, Codex, Gemini CLI, Cursor) with
// its connection state, hook badge, last hook and scope. Connect, Update and
// Remove first show a preview of the files the run would touch (a dry run),
// then apply it. Below, the automatic-connect question while no choice is
// recorded, and the history of connections with links to the timelines of
// the projects concerned.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { routeHref } from "../core/nav";
import { registerPage } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";

interface ToolStatus {
  provider: string;
  label: string;
  status: string;
  scope?: string;
  badge?: string;
  last_hook?: string;
  machine?: { installed?: boolean };
}

interface Step {
  file: string;
  action: string;
  what?: string;
}

interface Result {
  provider: string;
  label: string;
  scope: string;
  changed: boolean;
  dry_run?: boolean;
  remove?: boolean;
  steps: Step[];
  error?: string;
}

interface Action {
  at: string;
  provider: string;
  label: string;
  action: string;
  scope?: string;
  auto?: boolean;
  error?: string;
  projects?: string[];
  timelines?: { id: string; name: string }[];
}

interface ConnectView {
  status: { providers: ToolStatus[]; port?: string };
  home_problem: string;
  auto: string;
  history: Action[];
}

interface RunAnswer {
  ok: boolean;
  results: Result[];
}

// The word shown for a tool: the badge of a connected tool, else its status.
function stateKey(p: ToolStatus): string {
  if (p.status === "excluded") return "excluded";
  if (p.status === "to_update") return "to_update";
  if (p.status === "connected") return p.badge && p.badge !== "ready" ? p.badge : "connected";
  return "not_connected";
}

interface Pending {
  provider: string;
  remove: boolean;
  results: Result[];
}

function Preview({ p, busy, onApply, onCancel }: { p: Pending; busy: boolean; onApply: () => void; onCancel: () => void }) {
  const steps = p.results.flatMap((r) => r.steps.filter((s) => s.action !== "unchanged" && s.action !== "skip"));
  const errors = p.results.filter((r) => r.error);
  return (
    <div class="zv-connect-preview" data-section="preview" data-provider={p.provider}>
      <strong>{t("connect.preview")}</strong>
      {errors.map((r) => (
        <ErrorBox key={r.provider} message={r.error || ""} />
      ))}
      {steps.length === 0 ? (
        <p class="zv-muted" data-field="nothing">
          {t("connect.nothing")}
        </p>
      ) : (
        <ul data-field="files">
          {steps.map((s, i) => (
            <li key={i} data-action={s.action}>
              <code class="zv-break">{s.file}</code> <span class="zv-muted">{t(`connect.step_${s.action}`)}</span>
            </li>
          ))}
        </ul>
      )}
      <button type="button" data-action="apply" disabled={busy || steps.length === 0} onClick={onApply}>
        {p.remove ? t("connect.apply_remove") : t("connect.apply")}
      </button>{" "}
      <button type="button" data-action="cancel" disabled={busy} onClick={onCancel}>
        {t("connect.cancel")}
      </button>
    </div>
  );
}

function ConnectPage() {
  const loaded = useApi<ConnectView>("/api/connect", {}, [], 30000);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [pending, setPending] = useState<Pending | null>(null);
  const [done, setDone] = useState<Result[]>([]);

  const run = async (provider: string, remove: boolean, dry: boolean) => {
    setBusy(true);
    setError("");
    const r = await post<RunAnswer>("/api/connect", { provider, remove, dry_run: dry, scope: "user" });
    setBusy(false);
    if (r.kind !== "ok") {
      setError(r.kind === "absent" ? t("api.absent") : r.message);
      return;
    }
    if (dry) {
      setPending({ provider, remove, results: r.data.results });
      return;
    }
    setPending(null);
    setDone(r.data.results);
    loaded.reload();
  };
  const choose = async (consent: boolean) => {
    setBusy(true);
    setError("");
    const r = await post<RunAnswer>("/api/connect/auto", { consent });
    setBusy(false);
    if (r.kind !== "ok") setError(r.kind === "absent" ? t("api.absent") : r.message);
    else setDone(r.data.results);
    loaded.reload();
  };

  return (
    <div class="zv-connect">
      <PageHead title={t("connect.title")} />
      <p class="zv-muted">{t("connect.intro")}</p>
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            {v.home_problem ? <ErrorBox message={v.home_problem} /> : null}
            {v.auto === "ask" ? (
              <Section title={t("connect.auto_title")}>
                <div data-section="auto-ask">
                  <p>{t("connect.auto_question")}</p>
                  <button type="button" data-action="auto-yes" disabled={busy} onClick={() => choose(true)}>
                    {t("connect.auto_yes")}
                  </button>{" "}
                  <button type="button" data-action="auto-no" disabled={busy} onClick={() => choose(false)}>
                    {t("connect.auto_no")}
                  </button>
                </div>
              </Section>
            ) : (
              <p class="zv-muted" data-field="auto" data-auto={v.auto}>
                {t(`connect.auto_${v.auto === "on" ? "on" : "off"}`)}{" "}
                <button type="button" data-action="auto-toggle" disabled={busy} onClick={() => choose(v.auto !== "on")}>
                  {v.auto === "on" ? t("connect.auto_turn_off") : t("connect.auto_turn_on")}
                </button>
              </p>
            )}
            <Section title={t("connect.tools")}>
              <ul class="zv-connect-list" data-section="tools">
                {v.status.providers.map((p) => {
                  const key = stateKey(p);
                  const connected = p.status === "connected" || p.status === "to_update";
                  return (
                    <li key={p.provider} data-provider={p.provider} data-status={p.status} data-badge={p.badge || ""}>
                      <div>
                        <strong>{p.label}</strong>{" "}
                        <span class={`zv-tag zv-connect-${key}`} data-field="state">
                          {t(`connect.state_${key}`)}
                        </span>
                        {p.machine && !p.machine.installed && !connected ? (
                          <span class="zv-muted"> · {t("connect.not_installed")}</span>
                        ) : null}
                      </div>
                      <div class="zv-muted">
                        {t("connect.last_hook")}: {p.last_hook ? <Time value={p.last_hook} /> : "—"}
                        {p.scope ? ` · ${t("connect.scope")}: ${t(`connect.scope_${p.scope === "project" ? "project" : "user"}`)}` : ""}
                      </div>
                      <div class="zv-connect-actions">
                        {p.status === "excluded" ? null : !connected ? (
                          <button type="button" data-action="connect" disabled={busy} onClick={() => run(p.provider, false, true)}>
                            {t("connect.connect")}
                          </button>
                        ) : (
                          <>
                            {p.status === "to_update" ? (
                              <button type="button" data-action="update" disabled={busy} onClick={() => run(p.provider, false, true)}>
                                {t("connect.update")}
                              </button>
                            ) : null}{" "}
                            <button type="button" data-action="remove" disabled={busy} onClick={() => run(p.provider, true, true)}>
                              {t("connect.remove")}
                            </button>
                          </>
                        )}
                      </div>
                      {pending && pending.provider === p.provider ? (
                        <Preview
                          p={pending}
                          busy={busy}
                          onApply={() => run(pending.provider, pending.remove, false)}
                          onCancel={() => setPending(null)}
                        />
                      ) : null}
                    </li>
                  );
                })}
              </ul>
              {done.length ? (
                <ul class="zv-muted" data-section="done">
                  {done.map((r) => (
                    <li key={r.provider} data-provider={r.provider}>
                      {r.label}: {r.error ? r.error : r.changed ? t(r.remove ? "connect.removed" : "connect.connected") : t("connect.nothing")}
                    </li>
                  ))}
                </ul>
              ) : null}
            </Section>
            <Section title={t("connect.history")}>
              {v.history.length === 0 ? (
                <p class="zv-muted" data-section="history" data-field="none">
                  {t("connect.history_none")}
                </p>
              ) : (
                <ul class="zv-connect-history" data-section="history">
                  {v.history.map((a, i) => (
                    <li key={i} data-action={a.action}>
                      <Time value={a.at} /> · {a.label} · {t(`connect.action_${a.action}`)}
                      {a.auto ? <span class="zv-muted"> ({t("connect.automatic")})</span> : null}
                      {a.error ? <span class="zv-muted"> · {a.error}</span> : null}
                      {(a.timelines || []).map((p) => (
                        <span key={p.id}>
                          {" · "}
                          <a href={routeHref({ project: p.id, page: "timeline" })} data-field="timeline">
                            {t("connect.timeline", { name: p.name })}
                          </a>
                        </span>
                      ))}
                    </li>
                  ))}
                </ul>
              )}
            </Section>
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("connect", ConnectPage);
