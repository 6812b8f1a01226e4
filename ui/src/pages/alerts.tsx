// Alerts: what needs a person's attention, in any project or on the machine,
// by severity (the daemon's order), each with its title in the page language
// (the alert's lang key, the English text behind it), project, age and the
// page it opens; snooze (7 days), dismiss and restore act on its key. The
// dismissed and snoozed ones wait behind a toggle. Below, the health of every
// AI tool per project: are its hooks arriving.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { routeHref } from "../core/nav";
import { registerPage } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";

export interface AlertRow {
  key: string;
  project?: string;
  project_name?: string;
  kind: string;
  severity: string;
  title: string;
  detail?: string;
  fix?: string;
  lang_key: string;
  params?: Record<string, string>;
  projects?: string[];
  route?: string;
  first_seen: string;
  last_seen: string;
  dismissed?: boolean;
  snoozed_until?: string;
}

interface HealthRow {
  provider: string;
  label: string;
  state: string;
  connect?: string;
  last_hook?: string;
  sessions?: number;
}

export interface AlertsView {
  ok: boolean;
  at: string;
  count: number;
  alerts: AlertRow[];
  hidden: AlertRow[];
  health: Record<string, HealthRow[]>;
  projects: Record<string, string>;
}

// The translated text of one part, else the English one the daemon sent.
function part(a: AlertRow, suffix: string, english: string | undefined): string {
  const key = `${a.lang_key}_${suffix}`;
  const text = t(key, a.params || {});
  return text === key ? english || "" : text;
}

// The page an alert opens: "settings/<page>" and the global pages outside any
// project, the others in the alert's project.
const globalPages = new Set(["agenda", "alerts", "projects"]);
function alertHref(a: AlertRow): string | undefined {
  if (!a.route) return undefined;
  if (a.route.startsWith("settings/")) return routeHref({ page: a.route.slice("settings/".length) });
  const page = a.route === "scope" ? "index" : a.route;
  if (globalPages.has(page) || !a.project) return routeHref({ page });
  return routeHref({ project: a.project, page });
}

function AlertItem({ a, onOp, busy }: { a: AlertRow; onOp: (key: string, op: string) => void; busy: boolean }) {
  const href = alertHref(a);
  const hidden = a.dismissed || !!a.snoozed_until;
  const detail = part(a, "detail", a.detail);
  const fix = part(a, "fix", a.fix);
  return (
    <li class={`zv-alert zv-sev-${a.severity}`} data-alert={a.key} data-kind={a.kind} data-severity={a.severity}>
      <div class="zv-alert-head">
        <span class="zv-tag" data-field="severity">
          {t(`alerts.sev_${a.severity === "error" || a.severity === "warn" ? a.severity : "info"}`)}
        </span>{" "}
        <strong data-field="title">{part(a, "title", a.title)}</strong>
        {a.project_name ? <span class="zv-muted" data-field="project"> · {a.project_name}</span> : null}
        <span class="zv-muted" data-field="age">
          {" · "}
          <Time value={a.first_seen} />
        </span>
      </div>
      {detail ? <div data-field="detail">{detail}</div> : null}
      {fix ? (
        <div class="zv-muted" data-field="fix">
          {fix}
        </div>
      ) : null}
      <div class="zv-alert-actions">
        {href ? (
          <a href={href} data-field="route">
            {t("alerts.open")}
          </a>
        ) : null}
        {hidden ? (
          <button type="button" data-action="restore" disabled={busy} onClick={() => onOp(a.key, "restore")}>
            {t("alerts.restore")}
          </button>
        ) : (
          <>
            <button type="button" data-action="snooze" disabled={busy} onClick={() => onOp(a.key, "snooze")}>
              {t("alerts.snooze")}
            </button>
            <button type="button" data-action="dismiss" disabled={busy} onClick={() => onOp(a.key, "dismiss")}>
              {t("alerts.dismiss")}
            </button>
          </>
        )}
        {a.snoozed_until ? (
          <span class="zv-muted" data-field="snoozed">
            {t("alerts.snoozed_until")} <Time value={a.snoozed_until} relative={false} />
          </span>
        ) : null}
      </div>
    </li>
  );
}

function HealthTable({ v }: { v: AlertsView }) {
  const ids = Object.keys(v.health || {});
  if (ids.length === 0) return <p class="zv-muted" data-section="health" data-field="none">{t("alerts.health_none")}</p>;
  return (
    <div class="zv-scroll-x">
      <table class="zv-table" data-section="health">
        <thead>
          <tr>
            <th>{t("alerts.f_project")}</th>
            <th>{t("alerts.f_tool")}</th>
            <th>{t("alerts.f_state")}</th>
            <th>{t("alerts.f_last_hook")}</th>
            <th>{t("alerts.f_sessions")}</th>
          </tr>
        </thead>
        <tbody>
          {ids.flatMap((id) =>
            (v.health[id] || []).map((h) => (
              <tr key={`${id}/${h.provider}`} data-health={`${id}/${h.provider}`} data-state={h.state}>
                <td>{v.projects[id] || id}</td>
                <td>{h.label}</td>
                <td data-field="state">{t(`alerts.state_${h.state}`)}</td>
                <td>{h.last_hook ? <Time value={h.last_hook} /> : "—"}</td>
                <td>{h.sessions || 0}</td>
              </tr>
            )),
          )}
        </tbody>
      </table>
    </div>
  );
}

function AlertsPage() {
  const loaded = useApi<AlertsView>("/api/alerts", {}, [], 60000);
  const [showHidden, setShowHidden] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const act = async (key: string, op: string) => {
    setBusy(true);
    setError("");
    const r = await post<{ ok: boolean }>("/api/alerts/dismiss", { key, op });
    setBusy(false);
    if (r.kind !== "ok") setError(r.kind === "absent" ? t("api.absent") : r.message);
    loaded.reload();
  };
  return (
    <div class="zv-alerts">
      <PageHead title={t("alerts.title")} />
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            <p data-field="count">{t("alerts.count", { n: v.count })}</p>
            <Section title={t("alerts.list")}>
              {v.alerts.length === 0 ? (
                <p class="zv-muted" data-section="alerts" data-field="none">
                  {t("alerts.none")}
                </p>
              ) : (
                <ul class="zv-alert-list" data-section="alerts">
                  {v.alerts.map((a) => (
                    <AlertItem key={a.key} a={a} onOp={act} busy={busy} />
                  ))}
                </ul>
              )}
              <button type="button" data-action="toggle-hidden" onClick={() => setShowHidden(!showHidden)}>
                {showHidden ? t("alerts.hide_hidden") : t("alerts.show_hidden", { n: v.hidden.length })}
              </button>
              {showHidden ? (
                <ul class="zv-alert-list" data-section="hidden">
                  {v.hidden.map((a) => (
                    <AlertItem key={a.key} a={a} onOp={act} busy={busy} />
                  ))}
                </ul>
              ) : null}
            </Section>
            <Section title={t("alerts.health")}>
              <HealthTable v={v} />
            </Section>
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("alerts", AlertsPage);
