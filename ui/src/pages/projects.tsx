// Projects: the registered projects with their index state, and their
// administration — add a folder chosen in the folder browser, rename, move
// to another folder, archive (the dry run's counts as a table before the
// move) and remove. An empty list shows the installation guide the daemon
// answers at /first-installation.
import { useEffect, useRef, useState } from "preact/hooks";
import { post, projectPath, type ApiResult } from "../core/api";
import { duration, num } from "../core/format";
import { t } from "../core/lang";
import { tn } from "./searchtext";
import { indexingChanged, refreshProjects, useManagedProjects, type ProjectEntry } from "../core/projects";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, CopyButton, ErrorBox, Loading, Num, PageHead, ProgressBar, RetryBanner, Section, Time, useApi, NotAvailable } from "../core/ui";
import { phaseText } from "./index";
import { nextPoll, progressView, type ProgressView } from "./indexprogress";
import { archiveBody, archiveCounts, scopeChosen, type ArchiveScope } from "./projectsarchive";
import { FolderBrowser } from "./projectsfolders";
import { AssignedProjects } from "./projectsassigned";
import "./searchstyle";

type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// The outcome of a write as a line: the route's own message on an error.
function Outcome({ r }: { r: ApiResult<unknown> | null }) {
  if (!r) return null;
  if (r.kind === "ok") return null;
  if (r.kind === "absent") return <NotAvailable />;
  if (r.kind === "network") return <RetryBanner onRetry={() => refreshProjects()} />;
  return <ErrorBox message={r.kind === "session" ? t("session.title") : r.message} />;
}

function changed() {
  refreshProjects();
  indexingChanged();
}

// The run of one project: polled every second while it is active; a run
// seen here ends with its files and symbols, and the list is asked again.
function useProjectRun(id: string, watch: number): { v: ProgressView | null; seen: boolean } {
  const loaded = useApi<unknown>(projectPath(id, "progress"), {}, [id, watch], (r) =>
    nextPoll(r && r.kind === "ok" ? progressView(r.data) : null, true) ?? 0,
  );
  const seen = useRef(false);
  const r = loaded.result;
  const v = r && r.kind === "ok" ? progressView(r.data) : null;
  if (v && v.active) seen.current = true;
  useEffect(() => {
    if (v && !v.active && seen.current) changed();
  }, [v?.active]);
  return { v, seen: seen.current };
}

function ProjectRun({ v, seen }: { v: ProgressView | null; seen: boolean }) {
  if (!v) return null;
  if (!v.active) {
    if (!seen || !v.last) return null;
    return (
      <div class="zv-ok" data-field="run-done" data-files={v.last.files} data-symbols={v.last.symbols}>
        {tn("projects.run_done", { files: v.last.files, symbols: v.last.symbols, duration: duration(v.last.durationS) })}
      </div>
    );
  }
  return (
    <div class="zv-project-run" data-running="true">
      <ProgressBar fraction={v.fraction === null ? undefined : v.fraction} paused={v.paused} label={t("index.progress")} />
      <span class="zv-muted">
        {phaseText(v.phase)} · {v.total > 0 ? tn("index.of", { current: v.current, total: v.total }) : num(v.current)}
        {v.file ? ` · ${v.file}` : ""}
      </span>
    </div>
  );
}

function RenameForm({ p, done }: { p: ProjectEntry; done: () => void }) {
  const [name, setName] = useState(p.name);
  const [busy, setBusy] = useState(false);
  const [r, setR] = useState<ApiResult<unknown> | null>(null);
  return (
    <form
      class="zv-inline-form"
      data-action="rename"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        const res = await post(projectPath(p.id, "rename"), { name });
        setBusy(false);
        setR(res);
        if (res.kind === "ok") {
          changed();
          done();
        }
      }}
    >
      <label>
        {t("projects.new_name")}{" "}
        <input type="text" name="name" value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <button type="submit" class="zv-primary" disabled={busy || name.trim() === ""}>
        {t("projects.rename")}
      </button>
      <button type="button" onClick={done}>
        {t("projects.cancel")}
      </button>
      <Outcome r={r} />
    </form>
  );
}

function MoveForm({ p, done }: { p: ProjectEntry; done: () => void }) {
  const [busy, setBusy] = useState(false);
  const [r, setR] = useState<ApiResult<unknown> | null>(null);
  const parent = str(p.path).replace(/\/[^/]*$/, "") || "/";
  return (
    <div class="zv-inline-form" data-action="move">
      <p class="zv-muted">{t("projects.move_hint")}</p>
      <FolderBrowser
        start={parent}
        busy={busy}
        chooseLabel={t("projects.move_here")}
        onChoose={async (path) => {
          setBusy(true);
          const res = await post(projectPath(p.id, "move"), { path });
          setBusy(false);
          setR(res);
          if (res.kind === "ok") {
            changed();
            done();
          }
        }}
      />
      <button type="button" onClick={done}>
        {t("projects.cancel")}
      </button>
      <Outcome r={r} />
    </div>
  );
}

function RemoveForm({ p, done }: { p: ProjectEntry; done: (removed: boolean) => void }) {
  const [data, setData] = useState(false);
  const [busy, setBusy] = useState(false);
  const [r, setR] = useState<ApiResult<Obj> | null>(null);
  return (
    <div class="zv-inline-form" data-action="remove">
      <p>{tn("projects.remove_hint", { name: p.name })}</p>
      <label class="zv-inline">
        <input type="checkbox" name="delete_index_data" checked={data} onChange={(e) => setData((e.currentTarget as HTMLInputElement).checked)} />
        {t("projects.remove_data")}
      </label>{" "}
      <button
        type="button"
        class="zv-danger"
        data-action="remove-confirm"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          const res = await post<Obj>(projectPath(p.id, "remove"), { delete_index_data: data });
          setBusy(false);
          setR(res);
          if (res.kind === "ok") {
            changed();
            if (!str(res.data?.warning)) done(true);
          }
        }}
      >
        {t("projects.remove_confirm")}
      </button>{" "}
      <button type="button" onClick={() => done(false)}>
        {t("projects.cancel")}
      </button>
      {r && r.kind === "ok" && str(r.data?.warning) ? <ErrorBox message={str(r.data?.warning)} /> : null}
      <Outcome r={r} />
    </div>
  );
}

function ArchiveTable({ answer }: { answer: unknown }) {
  const c = archiveCounts(answer);
  return (
    <>
      <table class="zv-archive-table">
        <thead>
          <tr>
            <th>{t("projects.ar_group")}</th>
            <th>{t("projects.ar_table")}</th>
            <th>{t("projects.ar_db")}</th>
            <th class="zv-right">{t("projects.ar_rows")}</th>
            <th class="zv-right">{t("projects.ar_bytes")}</th>
          </tr>
        </thead>
        <tbody>
          {c.rows.map((r) => (
            <tr key={`${r.db}/${r.label}`} data-table={r.label}>
              <td>{t(`projects.scope_${r.group}`)}</td>
              <td class="zv-mono">{r.label}</td>
              <td class="zv-mono">{r.db}</td>
              <td class="zv-right">
                <Num value={r.rows} />
              </td>
              <td class="zv-right">
                <Num value={r.bytes} opts={{ style: "unit", unit: "byte", unitDisplay: "narrow", notation: "compact" }} />
              </td>
            </tr>
          ))}
        </tbody>
        <tfoot>
          <tr>
            <th colSpan={3}>{t("projects.ar_total")}</th>
            <th class="zv-right" data-field="total-rows">
              <Num value={c.totalRows} />
            </th>
            <th class="zv-right">
              <Num value={c.totalBytes} opts={{ style: "unit", unit: "byte", unitDisplay: "narrow", notation: "compact" }} />
            </th>
          </tr>
        </tfoot>
      </table>
      <p class="zv-muted">
        {tn("projects.ar_summary", { steps: c.steps, sessions: c.sessions, tasks: c.tasks, kept: c.keptLive })}
        {c.from ? ` ${tn("projects.ar_span", { from: c.from, to: c.to })}` : ""}
      </p>
      {c.notes.map((n) => (
        <p class="zv-muted zv-note">{n}</p>
      ))}
    </>
  );
}

function ArchivePanel({ p, done }: { p: ProjectEntry; done: () => void }) {
  const [scope, setScope] = useState<ArchiveScope>({ history: true, work: false, usage: false });
  const [dry, setDry] = useState<ApiResult<Obj> | null>(null);
  const [run, setRun] = useState<ApiResult<Obj> | null>(null);
  const [busy, setBusy] = useState(false);
  const [listTick, setListTick] = useState(0);
  const archives = useApi<Obj>(projectPath(p.id, "archive"), {}, [p.id, listTick]);
  const ask = async (dryRun: boolean) => {
    setBusy(true);
    const res = await post<Obj>(projectPath(p.id, "archive"), JSON.parse(archiveBody(scope, dryRun)));
    setBusy(false);
    if (dryRun) {
      setDry(res);
      setRun(null);
    } else {
      setRun(res);
      setDry(null);
      setListTick((n) => n + 1);
    }
  };
  const toggle = (k: keyof ArchiveScope) => {
    setScope({ ...scope, [k]: !scope[k] });
    setDry(null);
  };
  return (
    <div class="zv-inline-form zv-archive" data-action="archive">
      <p class="zv-muted">{t("projects.archive_hint")}</p>
      <div class="zv-choices">
        {(["history", "work", "usage"] as const).map((k) => (
          <label key={k}>
            <input type="checkbox" name={k} checked={scope[k]} onChange={() => toggle(k)} />
            {t(`projects.scope_${k}`)}
          </label>
        ))}
      </div>
      <p>
        <button type="button" data-action="archive-count" disabled={busy || !scopeChosen(scope)} onClick={() => ask(true)}>
          {t("projects.archive_count")}
        </button>{" "}
        <button type="button" onClick={done}>
          {t("projects.cancel")}
        </button>
      </p>
      {busy ? <Loading /> : null}
      {dry && dry.kind === "ok" ? (
        <div data-field="dry-run">
          <ArchiveTable answer={dry.data} />
          <button type="button" class="zv-danger" data-action="archive-run" disabled={busy} onClick={() => ask(false)}>
            {t("projects.archive_run")}
          </button>
        </div>
      ) : (
        <Outcome r={dry} />
      )}
      {run && run.kind === "ok" ? (
        <div data-field="archived">
          <p class="zv-ok">{tn("projects.archived", { path: str(run.data?.path) || str(run.data?.folder), total: Number(run.data?.total) || 0 })}</p>
          <ArchiveTable answer={run.data} />
        </div>
      ) : (
        <Outcome r={run} />
      )}
      <h3>{t("projects.archives")}</h3>
      <ApiView loaded={archives}>
        {(d) => {
          const list = Array.isArray(d?.archives) ? (d.archives as Obj[]) : [];
          if (list.length === 0) return <p class="zv-muted">{t("projects.archives_none")}</p>;
          return (
            <table>
              <tbody>
                {list.map((a) => (
                  <tr key={str(a.id)}>
                    <td class="zv-mono">{str(a.id)}</td>
                    <td>
                      <Time value={str(a.at)} />
                    </td>
                    <td>{Array.isArray(a.scope) ? a.scope.map((s) => t(`projects.scope_${str(s)}`)).join(", ") : ""}</td>
                    <td class="zv-right">
                      <Num value={Number(a.total) || 0} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          );
        }}
      </ApiView>
    </div>
  );
}

type Action = "" | "rename" | "move" | "archive" | "remove";

function ProjectRow({ p, watch }: { p: ProjectEntry; watch: number }) {
  const [action, setAction] = useState<Action>("");
  const run = useProjectRun(p.id, watch + (p.indexing ? 1 : 0));
  // During a run the counts come from the run: the list has the last ones.
  const counted = run.v && run.v.counted;
  const button = (a: Exclude<Action, "">) => (
    <button type="button" data-action={a} aria-pressed={action === a} disabled={p.can_manage === false} onClick={() => setAction(action === a ? "" : a)}>
      {t(`projects.${a}`)}
    </button>
  );
  return (
    <li class="zv-project-item" data-id={p.id}>
      <div class="zv-project-line">
        <strong class="zv-project-name">{p.name}</strong> <span class="zv-muted zv-mono">{p.id}</span>
        {p.shared ? <span class="zv-tag">{tn("projects.shared", { team: str(p.team_name) || str(p.team_id) })}</span> : null}
        {p.exists === false ? <span class="zv-tag zv-bad">{t("projects.missing")}</span> : null}
        {p.enabled === false ? <span class="zv-tag">{t("projects.disabled")}</span> : null}
        <span class="zv-spacer" />
        {button("rename")}
        {button("move")}
        {button("archive")}
        {button("remove")}
      </div>
      <div class="zv-muted zv-mono zv-project-path">{str(p.path)}</div>
      <div class="zv-muted zv-project-stats">
        {counted ? (
          <span data-field="counted" data-files={counted.files} data-symbols={counted.symbols}>
            {tn("projects.counted", { files: counted.files, symbols: counted.symbols })}
          </span>
        ) : (
          <>
            {typeof p.files === "number" ? <span data-field="files">{tn("projects.files", { count: p.files })}</span> : null}
            {typeof p.symbols === "number" ? <span data-field="symbols"> · {tn("projects.symbols", { count: p.symbols })}</span> : null}
          </>
        )}
        {p.last_indexed ? (
          <span>
            {" · "}
            {t("projects.indexed")} <Time value={p.last_indexed} />
          </span>
        ) : null}
      </div>
      <ProjectRun v={run.v} seen={run.seen} />
      {action === "rename" ? <RenameForm p={p} done={() => setAction("")} /> : null}
      {action === "move" ? <MoveForm p={p} done={() => setAction("")} /> : null}
      {action === "archive" ? <ArchivePanel p={p} done={() => setAction("")} /> : null}
      {action === "remove" ? <RemoveForm p={p} done={() => setAction("")} /> : null}
    </li>
  );
}

// The guide as the daemon answers it; a build without an account service
// answers {"account_service": "none", "mcp": …} instead, worded here.
function FirstInstallation() {
  const loaded = useApi<string>("/first-installation", { as: "text" });
  return (
    <Section title={t("projects.first_title")}>
      <ApiView loaded={loaded}>
        {(text) => {
          let shown = String(text ?? "");
          let parsed: unknown = null;
          try {
            parsed = JSON.parse(shown);
            if (parsed && typeof parsed === "object") shown = JSON.stringify(parsed, null, 2);
          } catch {
            // plain text
          }
          const o = parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Obj) : {};
          if (o.account_service === "none")
            return (
              <div class="zv-first" data-field="no-service">
                <p>{t("projects.first_noservice")}</p>
                <p>{t("projects.first_local")}</p>
                <ul>
                  {(["dashboard", "index", "search", "memory", "edits", "mcp"] as const).map((k) => (
                    <li key={k}>{t(`projects.first_works_${k}`)}</li>
                  ))}
                </ul>
                {str(o.mcp) ? (
                  <p>
                    {t("projects.first_mcp")} <code class="zv-mono" data-field="mcp">{str(o.mcp)}</code> <CopyButton text={str(o.mcp)} />
                  </p>
                ) : null}
              </div>
            );
          return (
            <>
              <p class="zv-muted">{t("projects.first_hint")}</p>
              <pre class="zv-pre zv-first" data-field="guide">{shown}</pre>
            </>
          );
        }}
      </ApiView>
    </Section>
  );
}

function AddProject({ onAdded }: { onAdded: (id: string) => void }) {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [r, setR] = useState<ApiResult<Obj> | null>(null);
  return (
    <Section title={t("projects.add_title")}>
      <p class="zv-muted">{t("projects.add_hint")}</p>
      <label class="zv-inline">
        {t("projects.add_name")}{" "}
        <input type="text" name="name" value={name} placeholder={t("projects.add_name_placeholder")} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <FolderBrowser
        chooseLabel={t("projects.add")}
        busy={busy}
        onChoose={async (path) => {
          setBusy(true);
          const body: Record<string, string> = { path };
          if (name.trim()) body.name = name.trim();
          const res = await post<Obj>("/api/project/add", body);
          setBusy(false);
          setR(res);
          if (res.kind === "ok") {
            const proj = res.data && typeof res.data.project === "object" ? (res.data.project as Obj) : {};
            setName("");
            changed();
            onAdded(str(proj.id));
          }
        }}
      />
      {r && r.kind === "ok" ? (
        <p class="zv-ok" data-field="added">
          {tn("projects.added", { name: str((r.data?.project as Obj | undefined)?.name), id: str((r.data?.project as Obj | undefined)?.id) })}
        </p>
      ) : (
        <Outcome r={r} />
      )}
    </Section>
  );
}

function ProjectsPage(_: PageProps) {
  const [watch, setWatch] = useState(0);
  const list = useManagedProjects();
  return (
    <div class="zv-projects">
      <PageHead title={t("projects.title")} />
      <Section title={t("projects.list")}>
        {list === undefined ? <Loading /> : null}
        {list && list.kind === "ok" ? (
          list.data.length === 0 ? (
            <p class="zv-muted" data-field="empty">
              {t("projects.empty")}
            </p>
          ) : (
            <ul class="zv-project-list">
              {list.data.map((p) => (
                <ProjectRow key={p.id} p={p} watch={watch} />
              ))}
            </ul>
          )
        ) : null}
        {list && list.kind !== "ok" ? <Outcome r={list} /> : null}
      </Section>
      {list && list.kind === "ok" && list.data.length === 0 ? <FirstInstallation /> : null}
      <AssignedProjects />
      <AddProject onAdded={() => setWatch((n) => n + 1)} />
    </div>
  );
}

registerPage("projects", ProjectsPage);
