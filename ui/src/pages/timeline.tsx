// History: timeline. The project's events newest first (what happened to
// which object, who did it, when), narrowed by kind, person, words, time and
// object; an event opens with the object it names as this machine knows it
// now (marked when it was deleted or is missing), a file edit with its
// patch. The export downloads the view or the whole timeline as JSON or CSV
// (the daemon's export, which records itself on the timeline).
import { useState } from "preact/hooks";
import { projectPath, withQuery } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, Loading, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";
import { Patch } from "./git";
import { kWindowFrom, WindowedList } from "./searchlist";
import { tn } from "./searchtext";
import { actorOf, exportQuery, listQuery, noFilters, type TimelineEvent, type TimelineFilters } from "./timelinedata";

interface EventsView {
  events: TimelineEvent[] | null;
  count: number;
  kinds: string[] | null;
}

interface EventAnswer {
  ok: boolean;
  event: TimelineEvent;
  object: unknown;
  deleted?: boolean;
  missing?: boolean;
}

const kLimit = 200;
type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function EventObject({ project, id }: { project: string; id: string }) {
  const loaded = useApi<EventAnswer>(projectPath(project, `event/${encodeURIComponent(id)}`), {}, [project, id]);
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok") return <ErrorBox message={r.message || t("api.absent")} />;
  const a = r.data;
  const obj = a.object;
  const patch = isObj(obj) && typeof obj.patch === "string" ? obj.patch : "";
  return (
    <div class="zv-tl-object" data-field="object" data-event={id}>
      {a.deleted ? <p class="zv-tag zv-bad" data-field="deleted">{t("timeline.deleted")}</p> : null}
      {a.missing ? <p class="zv-muted" data-field="missing">{t("timeline.missing")}</p> : null}
      {a.event.session ? (
        <p class="zv-muted">
          {t("timeline.session")} <span class="zv-mono">{a.event.session}</span>
        </p>
      ) : null}
      {patch ? <Patch diff={patch} /> : null}
      {obj !== null && obj !== undefined ? (
        <pre class="zv-pre zv-wrap" data-field="object-json">
          {JSON.stringify(patch && isObj(obj) ? { ...obj, patch: undefined } : obj, null, 2)}
        </pre>
      ) : !a.missing ? (
        <p class="zv-muted" data-field="no-object">{t("timeline.no_object")}</p>
      ) : null}
      {a.event.diff !== undefined ? (
        <details>
          <summary>{t("timeline.diff")}</summary>
          <pre class="zv-pre zv-wrap">{JSON.stringify(a.event.diff, null, 2)}</pre>
        </details>
      ) : null}
    </div>
  );
}

// A row of a windowed list keeps one line of a fixed height.
const kRow = 30;
const oneLine = { flexWrap: "nowrap", overflow: "hidden", whiteSpace: "nowrap", height: `${kRow - 1}px` } as const;

function EventRow({ project, e, open, inline, onOpen }: { project: string; e: TimelineEvent; open: boolean; inline: boolean; onOpen: () => void }) {
  const who = actorOf(e);
  return (
    <div class="zv-tl-row" role="listitem" data-event={e.id} data-kind={e.kind} data-action={e.action}>
      <button type="button" class="zv-tl-line zv-link" aria-expanded={open} onClick={onOpen} style={inline ? undefined : oneLine}>
        <span class="zv-tl-when">
          <Time value={e.ts} />
        </span>
        <span class="zv-tag">{e.kind}</span>
        <span class="zv-tl-action">{e.action}</span>
        {who ? <span class="zv-muted" data-field="who">{tn("timeline.by", { who })}</span> : null}
        {e.object_id ? (
          <span class="zv-mono zv-tl-objid" data-field="object-id">
            {e.object_id}
          </span>
        ) : null}
        {e.summary ? <span class="zv-tl-summary">{e.summary}</span> : null}
      </button>
      {open && inline ? <EventObject project={project} id={e.id} /> : null}
    </div>
  );
}

// The events; a long list is drawn through a window, and the event opened
// in it shows its object below the window.
function EventList({ project, rows, open, onOpen }: { project: string; rows: TimelineEvent[]; open: string; onOpen: (id: string) => void }) {
  const inline = rows.length < kWindowFrom;
  return (
    <>
      <div class="zv-tl-list" data-section="events">
        <WindowedList
          items={rows}
          rowHeight={kRow}
          maxHeight={640}
          label={t("timeline.events")}
          render={(e) => <EventRow key={e.id} project={project} e={e} open={open === e.id} inline={inline} onOpen={() => onOpen(open === e.id ? "" : e.id)} />}
        />
      </div>
      {!inline && open && rows.some((e) => e.id === open) ? <EventObject project={project} id={open} /> : null}
    </>
  );
}

function Filters({ kinds, given, onApply }: { kinds: string[]; given: TimelineFilters; onApply: (f: TimelineFilters) => void }) {
  const [f, setF] = useState<TimelineFilters>(given);
  const field = (name: keyof TimelineFilters, hint?: string) => (
    <label key={name}>
      <span>{t(`timeline.f_${name}`)}</span>
      <input
        type="text"
        name={name}
        value={f[name]}
        placeholder={hint}
        spellcheck={false}
        onInput={(e) => setF({ ...f, [name]: (e.currentTarget as HTMLInputElement).value })}
      />
    </label>
  );
  return (
    <form
      class="zv-search-form zv-tl-filters"
      data-form="filters"
      onSubmit={(e) => {
        e.preventDefault();
        onApply(f);
      }}
    >
      <label>
        <span>{t("timeline.f_kind")}</span>
        <select name="kind" value={f.kind} onChange={(e) => setF({ ...f, kind: (e.currentTarget as HTMLSelectElement).value })}>
          <option value="">{t("timeline.all_kinds")}</option>
          {kinds.map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
        </select>
      </label>
      {field("author", t("timeline.author_hint"))}
      {field("query")}
      {field("since", t("timeline.since_hint"))}
      {field("until", t("timeline.until_hint"))}
      {field("object")}
      <button type="submit" class="zv-primary">
        {t("timeline.apply")}
      </button>
      <button
        type="button"
        data-action="clear"
        onClick={() => {
          setF(noFilters);
          onApply(noFilters);
        }}
      >
        {t("timeline.clear")}
      </button>
    </form>
  );
}

function Exports({ project, filters }: { project: string; filters: TimelineFilters }) {
  const href = (format: "json" | "csv", scope: "view" | "all") => withQuery(projectPath(project, "events/export"), exportQuery(filters, format, scope));
  return (
    <div class="zv-tl-export" data-section="export">
      <span class="zv-muted">{t("timeline.export")}</span>
      <a href={href("json", "view")} download data-export="view-json">
        {t("timeline.export_view_json")}
      </a>
      <a href={href("csv", "view")} download data-export="view-csv">
        {t("timeline.export_view_csv")}
      </a>
      <a href={href("json", "all")} download data-export="all-json">
        {t("timeline.export_all_json")}
      </a>
      <a href={href("csv", "all")} download data-export="all-csv">
        {t("timeline.export_all_csv")}
      </a>
    </div>
  );
}

function TimelinePage({ project }: PageProps) {
  const [filters, setFilters] = useState<TimelineFilters>(noFilters);
  const [open, setOpen] = useState("");
  // The kinds of the unfiltered list, so the filter keeps its choices.
  const all = useApi<EventsView>(projectPath(project, "events"), { query: { limit: 500 } }, [project]);
  const loaded = useApi<EventsView>(projectPath(project, "events"), { query: listQuery(filters, kLimit) }, [project]);
  const kinds = all.result && all.result.kind === "ok" ? all.result.data.kinds ?? [] : [];
  return (
    <div class="zv-timeline">
      <PageHead title={t("timeline.title")}>
        <button
          type="button"
          data-action="refresh"
          onClick={() => {
            all.reload();
            loaded.reload();
          }}
        >
          {t("timeline.refresh")}
        </button>
      </PageHead>
      <Section>
        <Filters kinds={kinds} given={filters} onApply={(f) => setFilters(f)} />
        <Exports project={project} filters={filters} />
      </Section>
      <Section title={t("timeline.events")}>
        <ApiView loaded={loaded}>
          {(v) => {
            const rows = v.events ?? [];
            if (rows.length === 0) return <p class="zv-muted" data-field="none">{t("timeline.none")}</p>;
            return (
              <>
                <p class="zv-muted" data-field="count">
                  {rows.length >= kLimit ? tn("timeline.count_limit", { count: rows.length }) : tn("timeline.count", { count: rows.length })}
                </p>
                <EventList project={project} rows={rows} open={open} onOpen={setOpen} />
              </>
            );
          }}
        </ApiView>
      </Section>
    </div>
  );
}

registerPage("timeline", TimelinePage);
