// The shell: header, sidebar (sidebar.js), the page of the address, and the
// states that replace a page — the session page after a 401 and the banner
// when the daemon does not answer. It starts (ZV.start) after every script of
// the entry page has run, once the language pack is loaded.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { onApiState } from "./core/api";
import { HelpAsk } from "./core/helpask";
import { langReady, onLangChange, t } from "./core/lang";
import { currentRoute, navigate, routeHref, type Route } from "./core/nav";
import { applyToPage, layoutPref, onPrefChange, syncCacheOnce } from "./core/prefs";
import { projectName, useProjects } from "./core/projects";
import { pageComponent, pageTable, setPageTable, shownRow, shownRows, slot } from "./core/registry";
import { RetryBanner, retryAll } from "./core/ui";
import { inProject, pages, type PageRow } from "./pages";

setPageTable(pages);

function brandName(): string {
  return (window.BRAND && window.BRAND.name) || "Zorvane";
}

// Named slots filled by the page scripts; empty when a script is missing.
export function Slot({ name, ...props }: { name: string; [k: string]: unknown }) {
  const C = slot(name);
  return C ? <C {...props} /> : null;
}

export function SessionPage() {
  return (
    <div class="zv-session" data-page="session">
      <div class="zv-session-card">
        <h1>{t("session.title")}</h1>
        <p>{t("session.body")}</p>
        <p>
          {t("session.file")} <code>zorvane.signin</code>
        </p>
        <p>
          {t("session.where")} <code>zorvane where</code>
        </p>
      </div>
    </div>
  );
}

// The page the address names, or the first page that makes sense.
function defaultRoute(projects: string[], project: string): Route | undefined {
  const rows = shownRows();
  if (project) {
    const first = rows.find((r) => inProject(r) && r.root === "code") || rows.find(inProject);
    return first ? { project, page: first.id, rest: "" } : undefined;
  }
  if (projects.length > 0) {
    const first = rows.find((r) => inProject(r) && r.root === "code") || rows.find(inProject);
    if (first) return { project: projects[0], page: first.id, rest: "" };
  }
  const global = rows.find((r) => r.id === "projects") || rows.find((r) => !inProject(r));
  return global ? { project: "", page: global.id, rest: "" } : undefined;
}

function PageView({ route, row }: { route: Route; row: PageRow | undefined }) {
  if (!row || (inProject(row) && !route.project) || (!inProject(row) && route.project)) {
    return (
      <div class="zv-page" data-page="none">
        <p class="zv-absent">{t("shell.nopage")}</p>
      </div>
    );
  }
  const C = pageComponent(row.id)!;
  return (
    <div class="zv-page" data-page={row.id} key={`${route.project}/${row.id}`}>
      <div class="zv-page-bar">
        <Slot name="pinbutton" project={route.project} row={row} />
      </div>
      <C project={route.project} row={row} rest={route.rest} />
    </div>
  );
}

function Shell() {
  const [route, setRoute] = useState<Route>(currentRoute());
  const [session, setSession] = useState(false);
  const [offline, setOffline] = useState(false);
  const [, setLangTick] = useState(0);
  const [layout, setLayout] = useState(layoutPref());
  // Below the narrow width the sidebar is folded behind the menu button.
  const [menu, setMenu] = useState(false);
  const projects = useProjects();

  useEffect(() => {
    const onHash = () => {
      setRoute(currentRoute());
      setMenu(false);
    };
    window.addEventListener("hashchange", onHash);
    // Effects run after the first paint: an address changed between the
    // first render and this listener fired no event we saw, so catch up.
    setRoute((r) => {
      const now = currentRoute();
      return routeHref(now) === routeHref(r) ? r : now;
    });
    const offApi = onApiState((kind) => {
      if (kind === "session") setSession(true);
      else setOffline(kind === "network");
    });
    const offLang = onLangChange(() => {
      document.title = `${t("shell.title")} — ${brandName()}`;
      setLangTick((n) => n + 1);
    });
    const offPref = onPrefChange((key) => {
      if (key === "projects") setLayout(layoutPref());
    });
    return () => {
      window.removeEventListener("hashchange", onHash);
      offApi();
      offLang();
      offPref();
    };
  }, []);

  const ids = projects.list && projects.list.kind === "ok" ? projects.list.data.map((p) => p.id) : [];
  useEffect(() => {
    if (route.page) return;
    if (!projects.list) return;
    // The address may have named a page since this render (a hash change
    // not drawn yet): that page stays.
    const now = currentRoute();
    if (now.page) return;
    const d = defaultRoute(ids, now.project);
    if (d) location.replace(routeHref(d));
  }, [route.page, route.project, projects.list]);

  if (session) return <SessionPage />;
  const row = route.page ? shownRow(route.page) : undefined;
  return (
    <div class={`zv-shell zv-layout-${layout}`} data-menu={menu ? "open" : "closed"}>
      <header class="zv-header">
        <button
          type="button"
          class="zv-menu"
          data-action="menu"
          aria-controls="zv-sidebar"
          aria-expanded={menu}
          aria-label={t("shell.menu")}
          onClick={() => setMenu(!menu)}
        >
          ☰
        </button>
        <a class="zv-brand" href="#/">
          {brandName()}
        </a>
        {layout === "header" ? <Slot name="projectswitcher" route={route} /> : null}
        <span class="zv-spacer" />
        <Slot name="headertools" route={route} />
        <HelpAsk route={route} />
      </header>
      <aside class="zv-sidebar" id="zv-sidebar">
        <Slot name="sidebar" route={route} layout={layout} />
      </aside>
      {menu ? <div class="zv-scrim" data-action="menu-close" onClick={() => setMenu(false)} /> : null}
      <main class="zv-main">
        {offline ? (
          <RetryBanner
            onRetry={() => {
              setOffline(false);
              retryAll();
            }}
          />
        ) : null}
        {route.page ? (
          <PageView route={route} row={row} />
        ) : route.project ? (
          <div class="zv-page" data-page="project">
            <h1>{projectName(route.project)}</h1>
            <p class="zv-muted">{t("shell.projectpages")}</p>
          </div>
        ) : null}
      </main>
    </div>
  );
}

let started = false;
export async function start() {
  if (started) return;
  started = true;
  applyToPage();
  for (const row of pageTable())
    if (row.module && !row.waitsFor && !pageComponent(row.id) && row.module.endsWith(".js"))
      console.warn(`page ${row.id}: ${row.module} did not register it`);
  try {
    await Promise.race([langReady(), new Promise((r) => setTimeout(r, 3000))]);
  } catch {
    // English stays
  }
  document.title = `${t("shell.title")} — ${brandName()}`;
  const root = document.getElementById("app")!;
  root.textContent = "";
  render(<Shell />, root);
  syncCacheOnce();
}

export { navigate };
