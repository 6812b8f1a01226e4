// sidebar.js: the sidebar. The projects in one of three layouts —
//   linked  one list, each project opening its roots below it;
//   split   the projects above, the chosen project's roots below;
//   header  the projects as a switcher in the header, the roots here —
// each project with its unread counters (chat, tasks, standups, locks,
// connectors) as badges and a thin progress bar while it is indexed; the pages
// outside any project, the badge of pending project requests, and logout.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { api, post } from "./core/api";
import { num } from "./core/format";
import { t } from "./core/lang";
import { routeHref, type Route } from "./core/nav";
import { projectOpened, unreadKinds, useProjects, type IndexingBrief, type ProjectEntry } from "./core/projects";
import { provide, shownRows, slot } from "./core/registry";
import { ProgressBar, usePageVisible } from "./core/ui";
import type { Layout } from "./core/prefs";
import { inProject } from "./pages";

function Memtree(props: { project: string; route: Route }) {
  const C = slot("memtree");
  return C ? <C {...props} /> : null;
}

function Pinned(props: { project: string; route: Route }) {
  const C = slot("pinned");
  return C ? <C {...props} /> : null;
}

function IndexBar({ brief }: { brief: IndexingBrief | undefined }) {
  if (!brief) return null;
  const fraction = brief.total > 0 ? brief.current / brief.total : undefined;
  return <ProgressBar fraction={fraction} paused={brief.paused} label={t("sidebar.indexing", { phase: brief.phase })} />;
}

// The first page of a project: the current page when it belongs to a
// project, else the first one the navigation has.
function projectTarget(id: string, route: Route): string {
  const rows = shownRows().filter(inProject);
  const page = rows.find((r) => r.id === route.page) || rows.find((r) => r.root === "code") || rows[0];
  return routeHref({ project: id, page: page ? page.id : "" });
}

// One badge per kind with something unread.
function UnreadBadges({ p }: { p: ProjectEntry }) {
  const u = p.unread;
  if (!u || u.total === 0) return null;
  return (
    <span class="zv-unread" data-field="unread" data-total={u.total}>
      {unreadKinds
        .filter((k) => u[k] > 0)
        .map((k) => (
          <span key={k} class="zv-badge" data-unread={k} title={t(`sidebar.unread_${k}`, { count: num(u[k]) })}>
            {num(u[k])}
          </span>
        ))}
    </span>
  );
}

function ProjectLink({ p, route, brief }: { p: ProjectEntry; route: Route; brief?: IndexingBrief }) {
  const current = route.project === p.id;
  return (
    <div class="zv-project-row" data-project={p.id}>
      <a class="zv-project" href={projectTarget(p.id, route)} aria-current={current ? "true" : undefined}>
        {p.name}
        <AlertDot id={p.id} />
        {current ? null : <UnreadBadges p={p} />}
      </a>
      <IndexBar brief={brief} />
    </div>
  );
}

function ProjectList({ layout, route }: { layout: Layout; route: Route }) {
  const { list, indexing } = useProjects();
  if (!list) return <p class="zv-muted zv-pad">{t("api.loading")}</p>;
  if (list.kind !== "ok") return <p class="zv-error">{list.kind === "absent" ? t("api.absent") : list.message}</p>;
  if (list.data.length === 0) return <p class="zv-muted zv-pad">{t("sidebar.noprojects")}</p>;
  if (layout === "linked") {
    return (
      <ul class="zv-nav zv-projects">
        {list.data.map((p) => (
          <li key={p.id}>
            <ProjectLink p={p} route={route} brief={indexing[p.id]} />
            {route.project === p.id ? (
              <div class="zv-sub">
                <Pinned project={p.id} route={route} />
                <Memtree project={p.id} route={route} />
              </div>
            ) : null}
          </li>
        ))}
      </ul>
    );
  }
  const chosen = route.project || "";
  return (
    <>
      {layout === "split" ? (
        <ul class="zv-nav zv-projects">
          {list.data.map((p) => (
            <li key={p.id}>
              <ProjectLink p={p} route={route} brief={indexing[p.id]} />
            </li>
          ))}
        </ul>
      ) : null}
      {chosen ? (
        <div class="zv-chosen">
          <Pinned project={chosen} route={route} />
          <Memtree project={chosen} route={route} />
        </div>
      ) : null}
    </>
  );
}

// The header's project switcher ("header" layout).
function ProjectSwitcher({ route }: { route: Route }) {
  const { list, indexing } = useProjects();
  const items = list && list.kind === "ok" ? list.data : [];
  const brief = route.project ? indexing[route.project] : undefined;
  return (
    <div class="zv-switcher">
      <select
        aria-label={t("sidebar.projects")}
        value={route.project}
        onChange={(e) => {
          const id = (e.target as HTMLSelectElement).value;
          if (id) location.hash = projectTarget(id, route);
        }}
      >
        <option value="">{t("sidebar.choose")}</option>
        {items.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
      <IndexBar brief={brief} />
    </div>
  );
}

// Pending project requests: agents asking for a project to be added.
function usePendingRequests(): number {
  const [count, setCount] = useState(0);
  const visible = usePageVisible();
  useEffect(() => {
    if (!visible) return;
    let stop = false;
    let timer: ReturnType<typeof setTimeout>;
    const ask = async () => {
      const r = await api<{ count?: number; requests?: unknown[] }>("/api/project-requests", { query: { status: "pending" } });
      if (stop) return;
      if (r.kind === "ok" && r.data) setCount(typeof r.data.count === "number" ? r.data.count : (r.data.requests || []).length);
      else setCount(0);
      timer = setTimeout(ask, 10000);
    };
    ask();
    return () => {
      stop = true;
      clearTimeout(timer);
    };
  }, [visible]);
  return count;
}

// The alerts the sidebar shows: the badge's count and, per project, the worst
// severity of its visible alerts (a coloured dot). One poll of the daemon's
// cached list a minute, shared by every part of the sidebar.
interface AlertSummary {
  count: number;
  worst: Record<string, string>;
}
let alertSummary: AlertSummary = { count: 0, worst: {} };
const alertListeners = new Set<(s: AlertSummary) => void>();
let alertTimer: ReturnType<typeof setTimeout> | undefined;
let alertPolling = false; // a poll runs or is due
const sevRank = (s: string) => (s === "error" ? 0 : s === "warn" ? 1 : 2);
async function pollAlerts() {
  const r = await api<{ count?: number; alerts?: { project?: string; projects?: string[]; severity: string }[] }>("/api/alerts");
  const next: AlertSummary = { count: 0, worst: {} };
  if (r.kind === "ok" && r.data) {
    next.count = typeof r.data.count === "number" ? r.data.count : 0;
    for (const a of r.data.alerts || []) {
      if (sevRank(a.severity) > 1) continue;
      for (const id of [a.project || "", ...(a.projects || [])].filter(Boolean))
        if (!next.worst[id] || sevRank(a.severity) < sevRank(next.worst[id])) next.worst[id] = a.severity;
    }
  }
  alertSummary = next;
  alertListeners.forEach((fn) => fn(next));
  alertPolling = alertListeners.size > 0;
  alertTimer = alertPolling ? setTimeout(pollAlerts, 60000) : undefined;
}
function useAlertSummary(): AlertSummary {
  const [s, setS] = useState(alertSummary);
  const visible = usePageVisible();
  useEffect(() => {
    if (!visible) return;
    alertListeners.add(setS);
    if (!alertPolling) {
      alertPolling = true;
      pollAlerts();
    } else {
      setS(alertSummary);
    }
    return () => {
      alertListeners.delete(setS);
      if (!alertListeners.size && alertTimer !== undefined) {
        clearTimeout(alertTimer);
        alertTimer = undefined;
        alertPolling = false;
      }
    };
  }, [visible]);
  return s;
}

function AlertDot({ id }: { id: string }) {
  const sev = useAlertSummary().worst[id];
  return sev ? <span class={`zv-alert-dot zv-sev-${sev}`} data-alert-dot={sev} title={t("sidebar.project_alerts")} /> : null;
}

function GlobalNav({ route }: { route: Route }) {
  const pending = usePendingRequests();
  const alertCount = useAlertSummary().count;
  const rows = shownRows().filter((r) => !inProject(r));
  const global = rows.filter((r) => r.root === "global");
  const settings = rows.filter((r) => r.root === "settings");
  const link = (id: string, title: string, extra?: ComponentChildren) => (
    <li key={id}>
      <a href={routeHref({ page: id })} aria-current={!route.project && route.page === id ? "page" : undefined} data-nav={id}>
        {t(title)} {extra}
      </a>
    </li>
  );
  return (
    <>
      {global.length ? (
        <ul class="zv-nav">
          {global.map((r) =>
            link(
              r.id,
              r.title,
              r.id === "projects" && pending > 0 ? (
                <span class="zv-badge" data-field="requests" title={t("sidebar.requests", { count: num(pending) })}>
                  {num(pending)}
                </span>
              ) : r.id === "alerts" && alertCount > 0 ? (
                <span class="zv-badge" data-field="alerts" title={t("sidebar.alerts", { count: num(alertCount) })}>
                  {num(alertCount)}
                </span>
              ) : undefined,
            ),
          )}
        </ul>
      ) : null}
      {!global.some((r) => r.id === "projects") && pending > 0 ? (
        <p class="zv-pad">
          <span class="zv-badge" data-field="requests">{num(pending)}</span> {t("sidebar.requests", { count: num(pending) })}
        </p>
      ) : null}
      {settings.length ? (
        <>
          <div class="zv-nav-root">{t("roots.settings")}</div>
          <ul class="zv-nav">{settings.map((r) => link(r.id, r.title))}</ul>
        </>
      ) : null}
    </>
  );
}

async function logout() {
  await post("/logout", {});
  // The next call meets the ended session, and the shell shows the session page.
  await api("/api/ui-prefs");
}

function Sidebar({ route, layout }: { route: Route; layout: Layout }) {
  useEffect(() => projectOpened(route.project || ""), [route.project]);
  return (
    <nav class="zv-side" aria-label={t("sidebar.label")} data-layout={layout}>
      {layout !== "header" ? <div class="zv-nav-root">{t("sidebar.projects")}</div> : null}
      <ProjectList layout={layout} route={route} />
      <div class="zv-side-foot">
        <GlobalNav route={route} />
        <ul class="zv-nav">
          <li>
            <button type="button" class="zv-link" data-action="logout" onClick={logout}>
              {t("sidebar.logout")}
            </button>
          </li>
        </ul>
      </div>
    </nav>
  );
}

provide("sidebar", Sidebar);
provide("projectswitcher", ProjectSwitcher);
