// memtree.js: a project's navigation — its four roots (work, project,
// history, code) with the pages each has in this build, then the pages that
// stand beside them (agents, review, team, manager, overview). Roots without
// a page are left out.
import { t } from "./core/lang";
import { routeHref, type Route } from "./core/nav";
import { provide, shownRows } from "./core/registry";
import { projectRoots, type PageRow, type Root } from "./pages";

export function Memtree({ project, route }: { project: string; route: Route }) {
  const rows = shownRows();
  const groups: [Root, PageRow[]][] = [...projectRoots, "beside" as Root].map((root) => [
    root,
    rows.filter((r) => r.root === root),
  ]);
  return (
    <div class="zv-memtree" data-project={project}>
      {groups
        .filter(([, list]) => list.length > 0)
        .map(([root, list]) => (
          <div key={root} data-root={root}>
            <div class="zv-nav-root">{t(`roots.${root}`)}</div>
            <ul class="zv-nav">
              {list.map((r) => (
                <li key={r.id}>
                  <a
                    href={routeHref({ project, page: r.id })}
                    data-nav={r.id}
                    aria-current={route.project === project && route.page === r.id ? "page" : undefined}
                  >
                    {t(r.title)}
                  </a>
                </li>
              ))}
            </ul>
          </div>
        ))}
    </div>
  );
}

provide("memtree", Memtree);
