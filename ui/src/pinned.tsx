// pinned.js: the pinned pages of a project above its roots, and the pin
// button of each project page. The list lives in the daemon's preferences
// under the project's pins key; ids of pages this build lacks stay stored and
// are not shown.
import { useEffect, useState } from "preact/hooks";
import { t } from "./core/lang";
import { routeHref, type Route } from "./core/nav";
import { parsePins, formatPins, pinsKey, shownPins, togglePin, maxPins } from "./core/pins";
import { onPrefChange, pref, setPref } from "./core/prefs";
import { provide, shownRow } from "./core/registry";
import { inProject, type PageRow } from "./pages";

function usePins(project: string): string[] {
  const key = pinsKey(project);
  const [list, setList] = useState(() => parsePins(pref(key)));
  useEffect(() => {
    setList(parsePins(pref(key)));
    return onPrefChange((k) => {
      if (k === key) setList(parsePins(pref(key)));
    });
  }, [key]);
  return list;
}

function Pinned({ project, route }: { project: string; route: Route }) {
  const list = usePins(project);
  const rows = shownPins(list, (id) => {
    const r = shownRow(id);
    return !!r && inProject(r);
  }).map((id) => shownRow(id)!);
  if (rows.length === 0) return null;
  return (
    <div class="zv-pinned" data-project={project}>
      <div class="zv-nav-root">{t("pins.title")}</div>
      <ul class="zv-nav">
        {rows.map((r) => (
          <li key={r.id}>
            <a
              href={routeHref({ project, page: r.id })}
              data-pin={r.id}
              aria-current={route.project === project && route.page === r.id ? "page" : undefined}
            >
              {t(r.title)}
            </a>
          </li>
        ))}
      </ul>
    </div>
  );
}

function PinButton({ project, row }: { project: string; row: PageRow }) {
  const list = usePins(project);
  const [error, setError] = useState("");
  if (!project || !inProject(row)) return null;
  const pinned = list.includes(row.id);
  const full = !pinned && list.length >= maxPins;
  return (
    <span>
      <button
        type="button"
        class="zv-pin"
        data-action="pin"
        aria-pressed={pinned ? "true" : "false"}
        disabled={full}
        title={full ? t("pins.full", { max: maxPins }) : undefined}
        onClick={async () => {
          const next = formatPins(togglePin(list, row.id));
          setError(await setPref(pinsKey(project), next));
        }}
      >
        {pinned ? t("pins.unpin") : t("pins.pin")}
      </button>
      {error ? <span class="zv-error">{error}</span> : null}
    </span>
  );
}

provide("pinned", Pinned);
provide("pinbutton", PinButton);
