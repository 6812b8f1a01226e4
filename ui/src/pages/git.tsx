// Code: git. The project's repository: the working-tree state (staged,
// changed and new files), the history drawn as a lane graph (all branches or
// one), the branches, the change of one file or commit as a coloured patch,
// and the page's actions (init, stage all, commit -m, list remotes, pull, set
// the upstream) sent to git-run, whose output or refusal is shown as given.
// The Setup panel reads and sets the remote, the repository's own identity
// and the upstream (git-setup, each step shown with its result) and the
// project's git folder with the folders found in the project (git-dir).
import { useEffect, useMemo, useState } from "preact/hooks";
import { api, post, projectPath } from "../core/api";
import { currentLang, t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, useApi } from "../core/ui";
import { actionArgs, graphRows, laneColor, patchLines, type GitAction, type GitCommit, type GraphRow } from "./gitgraph";
import { WindowedList } from "./searchlist";
import { tn } from "./searchtext";
import "./searchstyle";
import "./gitstyle";

interface GitFile {
  path: string;
  status: string;
}
interface GitStatus {
  has_git: boolean;
  error?: string;
  branch?: string;
  ahead?: number;
  behind?: number;
  staged?: GitFile[] | null;
  unstaged?: GitFile[] | null;
  untracked?: GitFile[] | null;
  truncated?: number;
}
interface GitBranch {
  name: string;
  current: boolean;
  remote: boolean;
  hash: string;
}
interface FileDiff {
  diff: string;
  source: string;
  commit?: string;
  short?: string;
  subject?: string;
  commit_ts?: number;
  truncated?: boolean;
  reason?: string;
}
interface RunAnswer {
  output: string;
  error: string;
}
interface SetupState {
  is_repo: boolean;
  branch: string;
  user_name: string;
  user_email: string;
  account_email: string;
  account_name: string;
  has_upstream: boolean;
}
interface SetupStep {
  step: string;
  ok: boolean;
  error?: string;
}
interface SetupAnswer {
  steps: SetupStep[];
  remote: string;
  url: string;
  branch: string;
  upstream_set: boolean;
  has_upstream: boolean;
}
interface GitDirState {
  git_dir: string;
  valid: boolean;
  is_repo: boolean;
  candidates: string[];
  error?: string;
}

type Pick = { kind: "file"; path: string } | { kind: "commit"; hash: string; short: string; subject: string; file?: string };

const kRow = 26;
const kCol = 14;

function Lanes({ row, width }: { row: GraphRow; width: number }) {
  const x = (k: number) => 7 + k * kCol;
  const mid = kRow / 2;
  return (
    <svg class="zv-git-lanes" width={width * kCol} height={kRow} aria-hidden="true">
      {row.segs.map((s, i) => {
        const y1 = s.half === "top" ? 0 : mid;
        const y2 = s.half === "top" ? mid : kRow;
        const d = s.from === s.to ? `M${x(s.from)} ${y1}V${y2}` : `M${x(s.from)} ${y1}C${x(s.from)} ${(y1 + y2) / 2} ${x(s.to)} ${(y1 + y2) / 2} ${x(s.to)} ${y2}`;
        return <path key={i} d={d} stroke={laneColor(s.color)} stroke-width="2" fill="none" />;
      })}
      <circle cx={x(row.lane)} cy={mid} r={row.merge ? 5 : 4} fill={laneColor(row.color)} stroke="var(--panel)" stroke-width="1.5" data-node={String(row.lane)} />
    </svg>
  );
}

function History({ commits, pick, onPick }: { commits: GitCommit[]; pick: Pick | null; onPick: (p: Pick) => void }) {
  // Drawn once per answer; the window re-renders only the rows in view.
  const rows = useMemo(() => graphRows(commits), [commits]);
  const width = useMemo(() => Math.min(24, rows.reduce((m, r) => Math.max(m, r.width), 1)), [rows]);
  const dateFmt = useMemo(() => new Intl.DateTimeFormat(currentLang(), { dateStyle: "medium", timeStyle: "short" }), []);
  if (commits.length === 0) return <p class="zv-muted">{t("git.no_commits")}</p>;
  return (
    <>
      <p class="zv-muted zv-count" data-field="commit-count">
        {tn("git.commits", { count: commits.length })}
      </p>
      <WindowedList
        items={commits}
        rowHeight={kRow}
        label={t("git.history")}
        render={(c, i) => (
          <div
            class={`zv-git-commit${pick && pick.kind === "commit" && pick.hash === c.hash ? " zv-git-picked" : ""}`}
            role="listitem"
            data-hash={c.hash}
            data-lane={String(c.lane)}
            onClick={() => onPick({ kind: "commit", hash: c.hash, short: c.short, subject: c.subject })}
          >
            <Lanes row={rows[i]} width={width} />
            <code class="zv-git-short">{c.short}</code>
            {c.refs
              ? c.refs.split(", ").map((r) => (
                  <span class="zv-tag zv-git-ref" key={r}>
                    {r}
                  </span>
                ))
              : null}
            <span class="zv-git-subject">{c.subject}</span>
            <span class="zv-muted zv-git-author">{c.author}</span>
            <span class="zv-muted zv-git-date" title={c.date}>
              {c.ts ? dateFmt.format(new Date(c.ts * 1000)) : c.date}
            </span>
          </div>
        )}
      />
    </>
  );
}

function Files({ title, files, field, onPick, kind }: { title: string; files: GitFile[] | null | undefined; field: string; onPick: (p: string) => void; kind: string }) {
  const list = files || [];
  return (
    <div class="zv-git-files" data-field={field}>
      <h3>
        {title} <span class="zv-muted">({list.length})</span>
      </h3>
      {list.length === 0 ? <p class="zv-muted">{t("git.none")}</p> : null}
      <ul>
        {list.map((f) => (
          <li key={`${kind}:${f.path}`}>
            <code class="zv-git-status">{f.status}</code>{" "}
            <button type="button" class="zv-link zv-mono" data-file={f.path} onClick={() => onPick(f.path)}>
              {f.path}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function StatusView({ st, onPick }: { st: GitStatus; onPick: (p: string) => void }) {
  if (!st.has_git) return <p class="zv-muted" data-field="no-git">{st.error || t("git.no_repo")}</p>;
  return (
    <>
      <dl class="zv-kv">
        <dt>{t("git.branch")}</dt>
        <dd data-field="branch">{st.branch || t("git.no_branch")}</dd>
        <dt>{t("git.ahead_behind")}</dt>
        <dd data-field="ahead">{tn("git.ahead_behind_value", { ahead: st.ahead || 0, behind: st.behind || 0 })}</dd>
      </dl>
      <div class="zv-columns zv-git-status-lists">
        <Files title={t("git.staged")} files={st.staged} field="staged" onPick={onPick} kind="s" />
        <Files title={t("git.unstaged")} files={st.unstaged} field="unstaged" onPick={onPick} kind="u" />
      </div>
      <Files title={t("git.untracked")} files={st.untracked} field="untracked" onPick={onPick} kind="n" />
      {st.truncated ? <p class="zv-muted">{tn("git.truncated", { count: st.truncated })}</p> : null}
    </>
  );
}

export function Patch({ diff }: { diff: string }) {
  const lines = patchLines(diff);
  if (lines.length === 0) return <p class="zv-muted">{t("git.no_change")}</p>;
  return (
    <pre class="zv-pre zv-patch" data-field="patch">
      {lines.map((l, i) => (
        <div key={i} class={`zv-patch-${l.kind}`}>
          {l.text || " "}
        </div>
      ))}
    </pre>
  );
}

function reasonText(r: string): string {
  return ["not_found", "too_large", "not_text"].includes(r) ? t(`git.reason_${r}`) : t("git.reason_none");
}

function FileDiffView({ project, path }: { project: string; path: string }) {
  const loaded = useApi<FileDiff>(projectPath(project, "git-file-diff"), { query: { file: path } }, [project, path]);
  return (
    <ApiView loaded={loaded}>
      {(d) => (
        <div data-source={d.source}>
          <p class="zv-muted" data-field="source">
            {t(`git.source_${["working", "new", "commit", "none"].includes(d.source) ? d.source : "none"}`)}
            {d.source === "commit" && d.short ? ` ${d.short} ${d.subject || ""}` : ""}
            {d.truncated ? ` — ${t("git.cut")}` : ""}
          </p>
          {d.source === "none" ? <p class="zv-muted" data-field="reason">{reasonText(d.reason || "")}</p> : <Patch diff={d.diff} />}
        </div>
      )}
    </ApiView>
  );
}

function CommitView({ project, pick, onFile }: { project: string; pick: Extract<Pick, { kind: "commit" }>; onFile: (f: string) => void }) {
  const files = useApi<GitFile[] | null>(projectPath(project, "git-commit-files"), { query: { hash: pick.hash } }, [project, pick.hash]);
  const diff = useApi<{ diff: string }>(pick.file ? projectPath(project, "git-diff") : null, { query: { ref: pick.hash, file: pick.file } }, [project, pick.hash, pick.file]);
  return (
    <div data-field="commit" data-hash={pick.hash}>
      <p>
        <code>{pick.short}</code> {pick.subject}
      </p>
      <ApiView loaded={files}>
        {(list) => (
          <ul class="zv-git-files">
            {(list || []).length === 0 ? <li class="zv-muted">{t("git.no_files")}</li> : null}
            {(list || []).map((f) => (
              <li key={f.path}>
                <code class="zv-git-status">{f.status}</code>{" "}
                <button type="button" class="zv-link zv-mono" data-commit-file={f.path} onClick={() => onFile(f.path)}>
                  {f.path}
                </button>
              </li>
            ))}
          </ul>
        )}
      </ApiView>
      {pick.file ? <ApiView loaded={diff}>{(d) => <Patch diff={d.diff} />}</ApiView> : null}
    </div>
  );
}

function Actions({ project, hasGit, onDone }: { project: string; hasGit: boolean; onDone: () => void }) {
  const [message, setMessage] = useState("");
  const [upstream, setUpstream] = useState("origin/main");
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<{ args: string[]; output: string; error: string; n: number } | null>(null);
  const run = async (action: GitAction, value = "") => {
    const args = actionArgs(action, value);
    if (!args) return;
    setBusy(true);
    const r = await post<RunAnswer>(projectPath(project, "git-run"), { args });
    setBusy(false);
    const n = (answer?.n || 0) + 1;
    if (r.kind === "ok") setAnswer({ args, output: r.data?.output || "", error: r.data?.error || "", n });
    else setAnswer({ args, output: "", error: r.kind === "absent" ? t("api.absent") : r.message, n });
    onDone();
  };
  const button = (action: GitAction, label: string, value = "", disabled = false) => (
    <button type="button" data-action={action} disabled={busy || disabled} onClick={() => run(action, value)}>
      {label}
    </button>
  );
  return (
    <div class="zv-git-actions">
      <div class="zv-git-action-row">
        {button("init", t("git.init"))}
        {button("stage", t("git.stage"), "", !hasGit)}
        {button("remotes", t("git.remotes"), "", !hasGit)}
        {button("pull", t("git.pull"), "", !hasGit)}
      </div>
      <form
        class="zv-git-action-row"
        data-action="commit-form"
        onSubmit={(e) => {
          e.preventDefault();
          run("commit", message);
        }}
      >
        <label>
          {t("git.message")}{" "}
          <input type="text" name="message" value={message} onInput={(e) => setMessage((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <button type="submit" data-action="commit" disabled={busy || !hasGit || !message.trim()}>
          {t("git.commit")}
        </button>
      </form>
      <form
        class="zv-git-action-row"
        data-action="upstream-form"
        onSubmit={(e) => {
          e.preventDefault();
          run("upstream", upstream);
        }}
      >
        <label>
          {t("git.upstream")}{" "}
          <input type="text" name="upstream" value={upstream} onInput={(e) => setUpstream((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <button type="submit" data-action="upstream" disabled={busy || !hasGit || !upstream.trim()}>
          {t("git.set_upstream")}
        </button>
      </form>
      {answer ? (
        <div class="zv-git-answer" data-field="run-answer" data-run={String(answer.n)} data-ok={answer.error ? "false" : "true"}>
          <p class="zv-mono zv-muted">git {answer.args.join(" ")}</p>
          {answer.output ? (
            <pre class="zv-pre" data-field="run-output">
              {answer.output}
            </pre>
          ) : null}
          {answer.error ? (
            <div data-field="run-error">
              <ErrorBox message={answer.error} />
            </div>
          ) : (
            <p class="zv-ok-text" data-field="run-done">
              {t("git.done")}
            </p>
          )}
        </div>
      ) : null}
    </div>
  );
}

function SetupForm({ project, state, onDone }: { project: string; state: SetupState; onDone: () => void }) {
  const [remote, setRemote] = useState("origin");
  const [url, setUrl] = useState("");
  const [name, setName] = useState(state.user_name);
  const [email, setEmail] = useState(state.user_email);
  const [upstream, setUpstream] = useState(false);
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<{ n: number; data?: SetupAnswer; error?: string } | null>(null);
  const apply = async () => {
    setBusy(true);
    const body: Record<string, unknown> = { remote, url, set_upstream: upstream };
    // Only changed identity values are sent: an unchanged one is no step.
    if (name.trim() !== state.user_name) body.user_name = name;
    if (email.trim() !== state.user_email) body.user_email = email;
    const r = await post<SetupAnswer>(projectPath(project, "git-setup"), body);
    setBusy(false);
    const n = (answer?.n || 0) + 1;
    if (r.kind === "ok") setAnswer({ n, data: r.data });
    else setAnswer({ n, error: r.kind === "absent" ? t("api.absent") : r.message });
    onDone();
  };
  const input = (field: string, value: string, set: (v: string) => void, placeholder = "") => (
    <input type="text" name={field} value={value} placeholder={placeholder} onInput={(e) => set((e.currentTarget as HTMLInputElement).value)} />
  );
  return (
    <form
      class="zv-git-setup-form"
      data-action="setup-form"
      onSubmit={(e) => {
        e.preventDefault();
        apply();
      }}
    >
      <div class="zv-git-action-row">
        <label>
          {t("git.setup_remote")} {input("setup-remote", remote, setRemote)}
        </label>
        <label>
          {t("git.setup_url")} {input("setup-url", url, setUrl, t("git.setup_url_hint"))}
        </label>
      </div>
      <div class="zv-git-action-row">
        <label>
          {t("git.setup_user_name")} {input("setup-user-name", name, setName, state.account_name)}
        </label>
        <label>
          {t("git.setup_user_email")} {input("setup-user-email", email, setEmail, state.account_email)}
        </label>
      </div>
      <div class="zv-git-action-row">
        <label>
          <input type="checkbox" name="setup-upstream" checked={upstream} onChange={(e) => setUpstream((e.currentTarget as HTMLInputElement).checked)} />{" "}
          {tn("git.setup_track", { branch: state.branch || "—" })}
        </label>
        <button type="submit" data-action="setup-apply" disabled={busy || !state.is_repo}>
          {t("git.setup_apply")}
        </button>
      </div>
      {answer ? (
        <div data-field="setup-answer" data-run={String(answer.n)} data-ok={answer.error ? "false" : "true"}>
          {answer.error ? (
            <ErrorBox message={answer.error} />
          ) : (
            <>
              {(answer.data?.steps || []).length === 0 ? <p class="zv-muted">{t("git.setup_nothing")}</p> : null}
              <ul class="zv-git-steps">
                {(answer.data?.steps || []).map((s, i) => (
                  <li key={i} data-step={s.step} data-ok={s.ok ? "true" : "false"}>
                    <code>{s.step}</code> {s.ok ? t("git.done") : s.error || ""}
                  </li>
                ))}
              </ul>
              <p class="zv-muted" data-field="setup-remote-url">
                {tn("git.setup_remote_is", { remote: answer.data?.remote || "", url: answer.data?.url || "—" })}
              </p>
            </>
          )}
        </div>
      ) : null}
    </form>
  );
}

// Reloads when the page's reload count moves on (not on the first render).
function useReloadOn(tick: number, reload: () => void) {
  const [seen, setSeen] = useState(tick);
  useEffect(() => {
    if (tick === seen) return;
    setSeen(tick);
    reload();
  }, [tick]);
}

function GitFolder({ project, tick, onDone }: { project: string; tick: number; onDone: () => void }) {
  const loaded = useApi<GitDirState>(projectPath(project, "git-dir"), {}, [project]);
  useReloadOn(tick, loaded.reload);
  const [value, setValue] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<{ n: number; error?: string } | null>(null);
  const save = async (dir: string) => {
    setBusy(true);
    const r = await api<GitDirState>(projectPath(project, "git-dir"), { method: "PUT", body: { git_dir: dir } });
    setBusy(false);
    const n = (saved?.n || 0) + 1;
    setSaved(r.kind === "ok" ? { n } : { n, error: r.kind === "absent" ? t("api.absent") : r.message });
    if (r.kind === "ok") {
      setValue(null);
      onDone();
    }
  };
  return (
    <ApiView loaded={loaded}>
      {(d) => {
        const current = value ?? d.git_dir;
        return (
          <div data-field="git-folder" data-valid={d.valid ? "true" : "false"}>
            <p>
              {t("git.folder_current")} <code data-field="git-dir">{d.git_dir || t("git.folder_root")}</code>
            </p>
            {d.valid ? null : <ErrorBox message={d.error || ""} />}
            <form
              class="zv-git-action-row"
              data-action="folder-form"
              onSubmit={(e) => {
                e.preventDefault();
                save(current);
              }}
            >
              <label>
                {t("git.folder")}{" "}
                <input type="text" name="git-dir" value={current} placeholder={t("git.folder_root")} onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />
              </label>
              <button type="submit" data-action="folder-save" disabled={busy}>
                {t("git.folder_save")}
              </button>
            </form>
            <p class="zv-muted">{t("git.folder_candidates")}</p>
            {d.candidates.length === 0 ? <p class="zv-muted" data-field="no-candidates">{t("git.folder_none")}</p> : null}
            <ul class="zv-git-candidates">
              {d.candidates.map((c) => (
                <li key={c}>
                  <button type="button" class="zv-link zv-mono" data-candidate={c} disabled={busy} onClick={() => save(c)}>
                    {c}
                  </button>
                </li>
              ))}
            </ul>
            {saved ? (
              <div data-field="folder-answer" data-run={String(saved.n)} data-ok={saved.error ? "false" : "true"}>
                {saved.error ? <ErrorBox message={saved.error} /> : <p class="zv-ok-text">{t("git.done")}</p>}
              </div>
            ) : null}
          </div>
        );
      }}
    </ApiView>
  );
}

function Setup({ project, tick, onDone }: { project: string; tick: number; onDone: () => void }) {
  const state = useApi<SetupState>(projectPath(project, "git-setup"), {}, [project]);
  useReloadOn(tick, state.reload);
  const done = onDone;
  return (
    <div class="zv-git-setup">
      <ApiView loaded={state}>
        {(s) => (
          <>
            <dl class="zv-kv">
              <dt>{t("git.branch")}</dt>
              <dd data-field="setup-branch">{s.branch || t("git.no_branch")}</dd>
              <dt>{t("git.setup_identity")}</dt>
              <dd data-field="setup-identity">{s.user_name || s.user_email ? `${s.user_name} <${s.user_email}>` : t("git.setup_no_identity")}</dd>
              <dt>{t("git.setup_upstream")}</dt>
              <dd data-field="setup-upstream">{s.has_upstream ? t("git.setup_tracking") : t("git.setup_not_tracking")}</dd>
            </dl>
            {s.is_repo ? <SetupForm project={project} state={s} onDone={done} /> : <p class="zv-muted">{t("git.no_repo")}</p>}
          </>
        )}
      </ApiView>
      <h3>{t("git.folder")}</h3>
      <GitFolder project={project} tick={tick} onDone={done} />
    </div>
  );
}

function GitPage({ project }: PageProps) {
  const [branch, setBranch] = useState("all");
  const [pick, setPick] = useState<Pick | null>(null);
  const [tick, setTick] = useState(0);
  const status = useApi<GitStatus>(projectPath(project, "git-status"), {}, [project]);
  const log = useApi<{ commits: GitCommit[] | null; error?: string }>(projectPath(project, "git-log"), { query: { branch } }, [project, branch]);
  const branches = useApi<GitBranch[] | null>(projectPath(project, "git-branches"), {}, [project]);
  const reload = () => {
    status.reload();
    log.reload();
    branches.reload();
    setTick((n) => n + 1);
  };
  const hasGit = status.result?.kind === "ok" && !!status.result.data?.has_git;
  const branchList = branches.result?.kind === "ok" ? branches.result.data || [] : [];
  return (
    <div class="zv-git">
      <PageHead title={t("git.title")}>
        <button type="button" data-action="reload" onClick={reload}>
          {t("git.reload")}
        </button>
      </PageHead>
      <div class="zv-git-top">
        <Section title={t("git.status")}>
          <div data-section="status">
            <ApiView loaded={status}>{(st) => <StatusView st={st} onPick={(p) => setPick({ kind: "file", path: p })} />}</ApiView>
          </div>
        </Section>
        <Section title={t("git.actions")}>
          <div data-section="actions">
            <Actions project={project} hasGit={hasGit} onDone={reload} />
          </div>
        </Section>
      </div>
      <Section title={t("git.setup")}>
        <div data-section="setup">
          <Setup project={project} tick={tick} onDone={reload} />
        </div>
      </Section>
      {pick ? (
        <Section title={pick.kind === "file" ? tn("git.change_of", { file: pick.path }) : tn("git.commit_of", { hash: pick.short })}>
          <div data-section="diff">
            {pick.kind === "file" ? (
              <FileDiffView project={project} path={pick.path} />
            ) : (
              <CommitView project={project} pick={pick} onFile={(f) => setPick({ ...pick, file: f })} />
            )}
          </div>
        </Section>
      ) : null}
      <Section title={t("git.history")}>
        <div data-section="history">
          <label class="zv-git-branch-pick">
            {t("git.show")}{" "}
            <select name="branch" value={branch} onChange={(e) => setBranch((e.currentTarget as HTMLSelectElement).value)}>
              <option value="all">{t("git.all_branches")}</option>
              {branchList.map((b) => (
                <option key={b.name} value={b.name}>
                  {b.name}
                </option>
              ))}
            </select>
          </label>
          <ApiView loaded={log}>
            {(d) => (d.error ? <p class="zv-muted" data-field="log-error">{d.error}</p> : <History commits={d.commits || []} pick={pick} onPick={setPick} />)}
          </ApiView>
        </div>
      </Section>
      <Section title={t("git.branches")}>
        <div data-section="branches">
          <ApiView loaded={branches}>
            {(list) =>
              (list || []).length === 0 ? (
                <p class="zv-muted">{t("git.no_branches")}</p>
              ) : (
                <table class="zv-git-branches">
                  <thead>
                    <tr>
                      <th>{t("git.branch")}</th>
                      <th>{t("git.kind")}</th>
                      <th>{t("git.hash")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {(list || []).map((b) => (
                      <tr key={b.name} data-branch={b.name} data-current={b.current ? "true" : "false"}>
                        <td>
                          {b.current ? "* " : ""}
                          {b.name}
                        </td>
                        <td>{b.remote ? t("git.remote") : t("git.local")}</td>
                        <td>
                          <code>{b.hash}</code>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )
            }
          </ApiView>
        </div>
      </Section>
    </div>
  );
}

registerPage("git", GitPage);
