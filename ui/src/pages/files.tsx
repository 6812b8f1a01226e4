// Code: files. The project folder as a tree (filetree: the listable files,
// or with a scope every entry, the git-ignored ones or the excluded ones,
// each marked), beside it the open file (the rest of the address) in the
// editor with its save, the file's symbols from the index (outline; a click
// selects the symbol's lines in the editor) and its recorded changes (the
// change history, each with its patch). The tree is built once per answer
// and drawn through a window, so 12,000 rows stay fluid; an answer cut at
// the tree's limit says so.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { projectPath } from "../core/api";
import { num } from "../core/format";
import { t } from "../core/lang";
import { routeHref } from "../core/nav";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, CopyButton, PageHead, Section, Time, useApi } from "../core/ui";
import { FileEditor, type EditorHandle } from "./fileseditor";
import {
  allFolders,
  buildTree,
  fileFromRest,
  foldersOf,
  historyOf,
  restOfFile,
  scopeOf,
  shownRows,
  type HistoryEntry,
  type IndexedFile,
  type Scope,
  type Shown,
  type TreeAnswer,
} from "./filestree";
import { patchLines } from "./gitgraph";
import { WindowedList } from "./searchlist";
import { tn } from "./searchtext";
import "./searchstyle";
import "./gitstyle";
import "./filesstyle";

const kRow = 24;
// How long after a save the history is asked again (the file watcher records
// the change once it has settled), and how often meanwhile.
const kHistoryWatchMs = 30000;
const kHistoryPollMs = 2000;

interface FilesAnswer {
  count: number;
  files: IndexedFile[] | null;
}

// A file's name drawn as its stem and its extension ("go" ".mod"), the
// extension a shade lighter.
function FileName({ name }: { name: string }) {
  const slash = name.lastIndexOf("/");
  const dot = name.lastIndexOf(".");
  if (dot <= slash + 1) return <>{name}</>;
  return (
    <>
      <span>{name.slice(0, dot)}</span>
      <span class="zv-files-ext">{name.slice(dot)}</span>
    </>
  );
}

function TreeRow({ row, picked, indexed, onOpen, onToggle }: { row: Shown; picked: string; indexed: Map<string, IndexedFile>; onOpen: (p: string) => void; onToggle: (p: string) => void }) {
  const pad = { paddingLeft: `${row.depth * 1.1 + 0.2}em` };
  if (row.kind === "folder") {
    return (
      <div class="zv-files-row" role="listitem" style={pad} data-folder={row.path} data-open={row.open ? "true" : "false"}>
        <button type="button" class="zv-files-toggle" aria-expanded={row.open} onClick={() => onToggle(row.path)}>
          <span class="zv-files-caret" aria-hidden="true">
            {row.open ? "▾" : "▸"}
          </span>
          <span class="zv-files-folder">{row.name}/</span>
          <span class="zv-muted zv-files-n" title={tn("files.entries", { count: row.total })}>
            {num(row.total)}
          </span>
        </button>
      </div>
    );
  }
  const e = row.entry;
  const ix = indexed.get(e.path);
  return (
    <div
      class={`zv-files-row${picked === e.path ? " zv-files-picked" : ""}`}
      role="listitem"
      style={pad}
      data-path={e.path}
      data-dir={e.dir ? "true" : undefined}
      data-ex={e.ex ? "true" : undefined}
      data-ig={e.ig ? "true" : undefined}
    >
      {e.dir ? (
        <span class="zv-files-whole" title={t("files.folder_whole")}>
          <span class="zv-files-caret" aria-hidden="true">
            ▪
          </span>
          <span class="zv-files-folder">{row.name}/</span>
        </span>
      ) : (
        <button type="button" class="zv-link zv-files-name" title={e.path} onClick={() => onOpen(e.path)}>
          <FileName name={row.name} />
        </button>
      )}
      {e.ex ? <span class="zv-tag zv-files-ex">{t("files.mark_ex")}</span> : null}
      {e.ig ? <span class="zv-tag zv-files-ig">{t("files.mark_ig")}</span> : null}
      {ix && ix.symbols > 0 ? (
        <span class="zv-muted zv-files-n" title={`${ix.language} · ${tn("files.symbols", { count: ix.symbols })}`}>
          {num(ix.symbols)}
        </span>
      ) : null}
    </div>
  );
}

function Tree({ answer, picked, indexed, onOpen }: { answer: TreeAnswer; picked: string; indexed: Map<string, IndexedFile>; onOpen: (p: string) => void }) {
  const rows = answer.files || [];
  const root = useMemo(() => buildTree(rows), [answer]);
  const [open, setOpen] = useState<Set<string>>(() => new Set(foldersOf(picked)));
  const [filter, setFilter] = useState("");
  useEffect(() => {
    if (!picked) return;
    const need = foldersOf(picked).filter((f) => !open.has(f));
    if (need.length) setOpen(new Set([...open, ...need]));
  }, [picked]);
  const shown = useMemo(() => shownRows(root, open, filter), [root, open, filter]);
  const toggle = (p: string) => {
    const next = new Set(open);
    if (next.has(p)) next.delete(p);
    else next.add(p);
    setOpen(next);
  };
  const scope = answer.scope || "";
  return (
    <div class="zv-files-tree" data-field="tree" data-count={String(answer.count)} data-capped={answer.capped ? "true" : "false"}>
      <p class="zv-muted zv-count" data-field="tree-count">
        {tn("files.count", { count: answer.count })}
      </p>
      {answer.capped ? (
        <p class="zv-files-capped" role="status" data-field="capped">
          {tn("files.capped", { count: answer.count })}
        </p>
      ) : null}
      {(scope === "all" || scope === "ignored") && answer.git === false ? (
        <p class="zv-muted" data-field="no-git">
          {t("files.no_git")}
        </p>
      ) : null}
      <div class="zv-files-tools">
        <input type="search" name="filter" value={filter} placeholder={t("files.filter")} aria-label={t("files.filter")} onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
        <button type="button" data-action="open-all" onClick={() => setOpen(new Set(allFolders(root)))}>
          {t("files.open_all")}
        </button>
        <button type="button" data-action="close-all" onClick={() => setOpen(new Set())}>
          {t("files.close_all")}
        </button>
      </div>
      {shown.length === 0 ? (
        <p class="zv-muted" data-field="empty">
          {filter.trim() ? t("files.no_match") : t("files.empty")}
        </p>
      ) : (
        <WindowedList items={shown} rowHeight={kRow} maxHeight={640} label={t("files.tree")} render={(r) => <TreeRow row={r} picked={picked} indexed={indexed} onOpen={onOpen} onToggle={toggle} />} />
      )}
    </div>
  );
}

interface OutlineSym {
  line: number;
  end_line?: number;
  kind: string;
  name: string;
  qualified?: string;
  methods?: OutlineSym[];
}

function Outline({ project, file, jump }: { project: string; file: string; jump: (line: number, end?: number) => void }) {
  const loaded = useApi<{ file: string; count: number; symbols: OutlineSym[] | null }>(projectPath(project, "outline"), { query: { file, limit: 0 } }, [project, file]);
  const item = (s: OutlineSym, key: string) => (
    <li key={key}>
      <button type="button" class="zv-link zv-mono" data-symbol={s.name} data-line={String(s.line)} onClick={() => jump(s.line, s.end_line)}>
        {s.name}
      </button>{" "}
      <span class="zv-muted">
        {s.kind} · {tn("files.line", { line: s.line })}
      </span>
      {s.methods && s.methods.length ? <ul>{s.methods.map((m, i) => item(m, `${key}.${i}`))}</ul> : null}
    </li>
  );
  return (
    <ApiView loaded={loaded}>
      {(o) =>
        (o.symbols || []).length === 0 ? (
          <p class="zv-muted" data-field="no-symbols">
            {t("files.no_symbols")}
          </p>
        ) : (
          <ul class="zv-files-outline" data-field="outline">
            {(o.symbols || []).map((s, i) => item(s, String(i)))}
          </ul>
        )
      }
    </ApiView>
  );
}

function who(e: HistoryEntry): string {
  return e.agent || e.author || (e.source ? t(`files.source_${e.source === "offline" ? "offline" : "external"}`) : t("files.source_external"));
}

function History({ project, file, savedAt, tick }: { project: string; file: string; savedAt: number; tick: number }) {
  const loaded = useApi<HistoryEntry[] | null>(projectPath(project, "history"), {}, [project, tick], () => (Date.now() - savedAt < kHistoryWatchMs ? kHistoryPollMs : 0));
  const [shown, setShown] = useState<string>("");
  return (
    <ApiView loaded={loaded}>
      {(list) => {
        const mine = historyOf(list, file);
        const all = (list || []).length;
        return (
          <div data-field="history" data-count={String(mine.length)}>
            {mine.length === 0 ? <p class="zv-muted" data-field="no-history">{t("files.no_history")}</p> : null}
            <ul class="zv-files-history">
              {mine.map(({ entry, diff }) => (
                <li key={entry.id} data-entry={entry.id}>
                  <div class="zv-files-change">
                    <Time value={entry.ts} />
                    <span>{who(entry)}</span>
                    <span class="zv-ok">+{diff.lines_added || 0}</span>
                    <span class="zv-bad">−{diff.lines_removed || 0}</span>
                    {(diff.added_syms || []).length ? <span class="zv-muted">{tn("files.syms_added", { names: (diff.added_syms || []).join(", ") })}</span> : null}
                    {(diff.removed_syms || []).length ? <span class="zv-muted">{tn("files.syms_removed", { names: (diff.removed_syms || []).join(", ") })}</span> : null}
                    {diff.patch ? (
                      <button type="button" class="zv-link" data-action="patch" aria-expanded={shown === entry.id} onClick={() => setShown(shown === entry.id ? "" : entry.id)}>
                        {shown === entry.id ? t("files.hide_patch") : t("files.show_patch")}
                      </button>
                    ) : null}
                  </div>
                  {entry.ai_note ? <p class="zv-muted">{entry.ai_note}</p> : null}
                  {shown === entry.id && diff.patch ? (
                    <pre class="zv-pre zv-patch" data-field="patch">
                      {patchLines(diff.patch).map((l, i) => (
                        <div key={i} class={`zv-patch-${l.kind}`}>
                          {l.text || " "}
                        </div>
                      ))}
                    </pre>
                  ) : null}
                </li>
              ))}
            </ul>
            {all >= 200 ? <p class="zv-muted">{tn("files.history_window", { count: all })}</p> : null}
          </div>
        );
      }}
    </ApiView>
  );
}

function OpenFile({ project, file, indexed, onDirty, onSaved, savedAt, tick }: { project: string; file: string; indexed: IndexedFile | undefined; onDirty: (d: boolean) => void; onSaved: () => void; savedAt: number; tick: number }) {
  const handle = useRef<EditorHandle | null>(null);
  const jump = (line: number, end?: number) => handle.current?.reveal(line, end);
  return (
    <div class="zv-files-open" data-section="file" data-file={file}>
      <Section>
        <header class="zv-source-head">
          <strong class="zv-mono" data-field="file">
            <FileName name={file} />
          </strong>
          {indexed ? <span class="zv-tag">{indexed.language}</span> : <span class="zv-muted">{t("files.not_indexed")}</span>}
          <span class="zv-spacer" />
          <CopyButton text={file} />
        </header>
        <FileEditor project={project} file={file} onHandle={(h) => (handle.current = h)} onSaved={onSaved} onDirty={onDirty} />
      </Section>
      <div class="zv-columns">
        <Section title={t("files.outline")}>
          <div data-section="outline">{indexed ? <Outline project={project} file={file} jump={jump} /> : <p class="zv-muted">{t("files.not_indexed")}</p>}</div>
        </Section>
        <Section title={t("files.history")}>
          <div data-section="history">
            <History project={project} file={file} savedAt={savedAt} tick={tick} />
          </div>
        </Section>
      </div>
    </div>
  );
}

function FilesPage({ project, rest }: PageProps) {
  const file = fileFromRest(rest);
  const [scope, setScope] = useState<Scope>("");
  const [tick, setTick] = useState(0);
  const [savedAt, setSavedAt] = useState(0);
  const [pending, setPending] = useState<string | null>(null);
  const dirty = useRef(false);
  const tree = useApi<TreeAnswer>(projectPath(project, "filetree"), { query: scope ? { scope } : undefined }, [project, scope, tick]);
  const files = useApi<FilesAnswer>(projectPath(project, "files"), {}, [project, tick]);
  const indexed = useMemo(() => {
    const m = new Map<string, IndexedFile>();
    if (files.result?.kind === "ok") for (const f of files.result.data?.files || []) m.set(f.path, f);
    return m;
  }, [files.result]);

  // Unsaved changes are not dropped by a click in the tree, by a link of the
  // dashboard (the address it leads to waits for a decision) or by leaving
  // the page.
  useEffect(() => {
    const warn = (e: BeforeUnloadEvent) => {
      if (!dirty.current) return;
      e.preventDefault();
      e.returnValue = "";
    };
    const link = (e: MouseEvent) => {
      if (!dirty.current || e.defaultPrevented || e.button !== 0) return;
      const a = (e.target as Element | null)?.closest?.("a[href^='#']");
      const href = a?.getAttribute("href");
      if (!href || href === location.hash) return;
      e.preventDefault();
      setPending(href);
    };
    window.addEventListener("beforeunload", warn);
    document.addEventListener("click", link, true);
    return () => {
      window.removeEventListener("beforeunload", warn);
      document.removeEventListener("click", link, true);
    };
  }, []);
  const go = (href: string) => {
    setPending(null);
    dirty.current = false;
    location.hash = href;
  };
  const open = (p: string) => {
    if (p === file) return;
    const href = routeHref({ project, page: "files", rest: restOfFile(p) });
    if (dirty.current) setPending(href);
    else go(href);
  };
  const indexedCount = files.result?.kind === "ok" ? files.result.data?.count || 0 : undefined;

  return (
    <div class="zv-files">
      <PageHead title={t("files.title")}>
        <label class="zv-inline">
          {t("files.scope")}{" "}
          <select name="scope" value={scope} onChange={(e) => setScope(scopeOf((e.currentTarget as HTMLSelectElement).value))}>
            <option value="">{t("files.scope_files")}</option>
            <option value="all">{t("files.scope_all")}</option>
            <option value="ignored">{t("files.scope_ignored")}</option>
            <option value="excluded">{t("files.scope_excluded")}</option>
          </select>
        </label>
        <button type="button" data-action="reload" onClick={() => setTick((n) => n + 1)}>
          {t("files.reload")}
        </button>
      </PageHead>
      {indexedCount !== undefined ? (
        <p class="zv-muted" data-field="indexed">
          {tn("files.indexed", { count: indexedCount })}
        </p>
      ) : null}
      {pending !== null ? (
        <div class="zv-banner" role="alert" data-field="leave">
          <span>{tn("files.leave", { file })}</span>
          <button type="button" data-action="discard" onClick={() => go(pending)}>
            {t("files.discard")}
          </button>
          <button type="button" data-action="stay" onClick={() => setPending(null)}>
            {t("files.stay")}
          </button>
        </div>
      ) : null}
      <div class="zv-files-grid">
        <Section title={t("files.tree")}>
          <div data-section="tree" data-scope={scope}>
            <ApiView loaded={tree}>{(a) => <Tree answer={a} picked={file} indexed={indexed} onOpen={open} />}</ApiView>
          </div>
        </Section>
        <div class="zv-files-side">
          {file ? (
            <OpenFile
              key={file}
              project={project}
              file={file}
              indexed={indexed.get(file)}
              onDirty={(d) => (dirty.current = d)}
              onSaved={() => setSavedAt(Date.now())}
              savedAt={savedAt}
              tick={tick}
            />
          ) : (
            <Section>
              <p class="zv-muted" data-field="pick">
                {t("files.pick")}
              </p>
            </Section>
          )}
        </div>
      </div>
    </div>
  );
}

registerPage("files", FilesPage);
