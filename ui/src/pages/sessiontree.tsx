// History: session tree. One day of the project as the tree of its agent
// sessions, each sub-agent nested under its parent, every step with its kind,
// time, tokens and a link to the page that shows it, and the System list of
// steps that belong to no session. A session's "… more" row shows that
// session alone with a higher limit; the text switch shows the daemon's text
// form. A session can be deleted with every row that names it: the dry run's
// counts come first, the deletion after the confirmation.
import { useState } from "preact/hooks";
import { api, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, Num, PageHead, Section, Time, useApi } from "../core/ui";
import { type DeleteResult, linkHref, moreLimit, removedRows, type STNode, type STSession, stepsOf, type STView } from "./sessiontreedata";

function ymd(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function Step({ project, n }: { project: string; n: STNode }) {
  const href = linkHref(project, n.link);
  return (
    <li class="zv-st-step" data-kind={n.kind}>
      <span class="zv-mono zv-muted">
        <Time value={n.at} relative={false} />
      </span>{" "}
      <span class="zv-tag" data-field="kind">
        {n.kind}
      </span>{" "}
      {href ? (
        <a href={href} data-action="open-step">
          {n.title}
        </a>
      ) : (
        <span>{n.title}</span>
      )}
      {n.tokens ? (
        <span class="zv-muted" data-field="tokens">
          {" "}
          · <Num value={n.tokens} /> {t("sessiontree.tokens")}
        </span>
      ) : null}
      {n.detail ? <div class="zv-muted zv-st-detail">{n.detail}</div> : null}
    </li>
  );
}

interface DeleteState {
  code: string;
  force?: boolean;
  dry?: DeleteResult;
  error?: string;
  refused?: boolean; // the session is still active: it may be forced
  busy?: boolean;
}

function Session({
  project,
  s,
  open,
  toggle,
  onMore,
  onDelete,
}: {
  project: string;
  s: STSession;
  open: Set<string>;
  toggle: (id: string) => void;
  onMore: (code: string) => void;
  onDelete: (code: string) => void;
}) {
  const isOpen = open.has(s.id);
  return (
    <li class="zv-st-session" data-session={s.id} data-sub={s.sub ? "true" : "false"}>
      <div class="zv-st-head">
        <button type="button" class="zv-link" data-action="toggle" aria-expanded={isOpen ? "true" : "false"} onClick={() => toggle(s.id)}>
          {isOpen ? "▾" : "▸"} <strong data-field="agent">{s.name || s.agent || s.id}</strong>
        </button>{" "}
        <span class="zv-muted zv-mono">{s.id}</span>{" "}
        <span class="zv-muted">
          <Time value={s.start} relative={false} />
          {s.open ? ` · ${t("sessiontree.open")}` : ""} · {t("sessiontree.steps", { n: String(stepsOf(s)) })}
          {s.tokens ? (
            <>
              {" "}
              · <Num value={s.tokens} /> {t("sessiontree.tokens")}
            </>
          ) : null}
        </span>{" "}
        {!s.sub ? (
          <button type="button" data-action="delete" onClick={() => onDelete(s.id)}>
            {t("sessiontree.delete")}
          </button>
        ) : null}
      </div>
      {isOpen ? (
        <ul class="zv-st-steps">
          {(s.nodes || []).map((n, i) => (
            <Step key={i} project={project} n={n} />
          ))}
          {s.more ? (
            <li>
              <button type="button" class="zv-link" data-action="more" onClick={() => onMore(s.id)}>
                … {t("sessiontree.more", { n: String(s.nodes_total - (s.nodes || []).length) })}
              </button>
            </li>
          ) : null}
        </ul>
      ) : null}
      {(s.children || []).length > 0 ? (
        <ul class="zv-st-children">
          {(s.children || []).map((c) => (
            <Session key={c.id} project={project} s={c} open={open} toggle={toggle} onMore={onMore} onDelete={onDelete} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

function DeletePanel({ st, onConfirm, onForce, onCancel }: { st: DeleteState; onConfirm: () => void; onForce: () => void; onCancel: () => void }) {
  return (
    <div class="zv-st-delete" role="dialog" data-section="delete" data-code={st.code}>
      {st.error ? <ErrorBox message={st.error} /> : null}
      {st.refused ? (
        <>
          <button type="button" data-action="force-delete" onClick={onForce}>
            {t("sessiontree.delete_force")}
          </button>{" "}
        </>
      ) : null}
      {st.dry ? (
        <>
          <p data-field="summary">{t("sessiontree.delete_dry", { code: st.code, n: String(st.dry.total), sessions: st.dry.sessions.join(", ") })}</p>
          <table class="zv-table">
            <tbody>
              {removedRows(st.dry).map(([name, n]) => (
                <tr key={name} data-bucket={name}>
                  <td class="zv-mono">{name}</td>
                  <td>{n}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {(st.dry.skipped || []).length > 0 ? <p class="zv-muted">{t("sessiontree.skipped", { what: (st.dry.skipped || []).join(", ") })}</p> : null}
          <button type="button" data-action="confirm-delete" disabled={st.busy} onClick={onConfirm}>
            {t("sessiontree.delete_confirm")}
          </button>{" "}
        </>
      ) : null}
      <button type="button" data-action="cancel-delete" onClick={onCancel}>
        {t("sessiontree.cancel")}
      </button>
    </div>
  );
}

function SessionTreePage({ project }: PageProps) {
  const [day, setDay] = useState(ymd(new Date()));
  const [asText, setAsText] = useState(false);
  const [filter, setFilter] = useState<{ session: string; limit: number } | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [del, setDel] = useState<DeleteState | null>(null);
  const [done, setDone] = useState("");
  const query: Record<string, string> = { day };
  if (filter) {
    query.session = filter.session;
    query.limit = String(filter.limit);
  }
  const loaded = useApi<STView>(projectPath(project, "session-tree"), { query }, [project, day, filter], 30000);
  const text = useApi<string>(asText ? projectPath(project, "session-tree") : null, { query: { ...query, format: "text" }, as: "text" }, [project, day, filter, asText]);
  const toggle = (id: string) => {
    const next = new Set(open);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setOpen(next);
  };
  const deletePath = (code: string, dry: boolean, force: boolean) =>
    `/api/agents/sessions/${encodeURIComponent(code)}?project=${encodeURIComponent(project)}${force ? "&force=1" : ""}${dry ? "&dry_run=1" : ""}`;
  const startDelete = async (code: string, force = false) => {
    setDone("");
    setDel({ code, force, busy: true });
    const r = await api<DeleteResult>(deletePath(code, true, force), { method: "DELETE" });
    if (r.kind === "ok") setDel({ code, force, dry: r.data });
    else setDel({ code, force, error: r.kind === "error" ? r.message : t("api.network"), refused: r.kind === "error" && r.status === 409 });
  };
  const confirmDelete = async () => {
    if (!del) return;
    setDel({ ...del, busy: true });
    const r = await api<DeleteResult>(deletePath(del.code, false, !!del.force), { method: "DELETE" });
    if (r.kind === "ok") {
      setDel(null);
      setDone(t("sessiontree.deleted", { code: r.data.session, n: String(r.data.total) }));
      loaded.reload();
    } else setDel({ ...del, busy: false, error: r.kind === "error" ? r.message : t("api.network") });
  };
  return (
    <div class="zv-sessiontree">
      <PageHead title={t("sessiontree.title")}>
        <label>
          {t("sessiontree.day")}{" "}
          <input
            id="zv-st-day"
            type="date"
            value={day}
            onChange={(e) => {
              setDay((e.target as HTMLInputElement).value || ymd(new Date()));
              setFilter(null);
            }}
          />
        </label>{" "}
        <button type="button" data-action="text" aria-pressed={asText ? "true" : "false"} onClick={() => setAsText(!asText)}>
          {asText ? t("sessiontree.as_tree") : t("sessiontree.as_text")}
        </button>
        {filter ? (
          <>
            {" "}
            <button type="button" data-action="all" onClick={() => setFilter(null)}>
              {t("sessiontree.all")}
            </button>
          </>
        ) : null}
      </PageHead>
      {done ? (
        <p class="zv-muted" data-field="done">
          {done}
        </p>
      ) : null}
      {del ? <DeletePanel st={del} onConfirm={confirmDelete} onForce={() => startDelete(del.code, true)} onCancel={() => setDel(null)} /> : null}
      {asText ? (
        <ApiView loaded={text}>{(body) => <pre class="zv-mono zv-st-text" data-section="text">{body}</pre>}</ApiView>
      ) : (
        <ApiView loaded={loaded}>
          {(v) => {
            const d = (v.days || [])[0];
            const sessions = (d && d.sessions) || [];
            return (
              <>
                <Section title={t("sessiontree.sessions")}>
                  {sessions.length === 0 ? (
                    <p class="zv-muted" data-field="none">
                      {t("sessiontree.none")}
                    </p>
                  ) : (
                    <ul class="zv-st-tree" data-section="sessions">
                      {sessions.map((s) => (
                        <Session
                          key={s.id}
                          project={project}
                          s={s}
                          open={open}
                          toggle={toggle}
                          onMore={(code) => {
                            setFilter({ session: code, limit: moreLimit(filter ? filter.limit : 200) });
                            setOpen(new Set([...open, code]));
                          }}
                          onDelete={(code) => startDelete(code)}
                        />
                      ))}
                    </ul>
                  )}
                </Section>
                {d && (d.system || []).length > 0 ? (
                  <Section title={t("sessiontree.system")}>
                    <ul class="zv-st-steps" data-section="system">
                      {(d.system || []).map((n, i) => (
                        <Step key={i} project={project} n={n} />
                      ))}
                    </ul>
                  </Section>
                ) : null}
              </>
            );
          }}
        </ApiView>
      )}
    </div>
  );
}

registerPage("sessiontree", SessionTreePage);
