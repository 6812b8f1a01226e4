// History: journal. A topic of the project's journal read as its dossier:
// the latest checkpoint, what changed since in its files, the traps, the
// topic's entries oldest first, where the topic lives in the code and its
// sub-topics; or the same as the text an agent reads. A form writes one
// entry (checkpoint, decision, fact, to-do) under the topic; an entry, or the
// whole topic with its sub-topics, can be deleted after a confirmation.
import { useState } from "preact/hooks";
import { api, post, projectPath, type ApiResult } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, NotAvailable, PageHead, Section, Time, useApi } from "../core/ui";
import { topicsOf } from "./memorydata";
import { tn } from "./searchtext";

type Obj = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);

const types = ["checkpoint", "decision", "fact", "todo"] as const;

function Outcome({ r }: { r: ApiResult<unknown> | null }) {
  if (!r || r.kind === "ok") return null;
  if (r.kind === "absent") return <NotAvailable />;
  return <ErrorBox message={r.kind === "session" ? t("session.title") : r.message} />;
}

// One entry of the dossier's timeline, with its delete after a confirmation.
function Entry({ project, it, onDeleted }: { project: string; it: Obj; onDeleted: () => void }) {
  const [asking, setAsking] = useState(false);
  const [r, setR] = useState<ApiResult<unknown> | null>(null);
  const id = str(it.id);
  return (
    <li class="zv-jr-entry" data-entry={id} data-type={str(it.type)}>
      <div class="zv-jr-line">
        <span class="zv-muted">{str(it.ts)}</span> <span class="zv-tag">{str(it.type)}</span>{" "}
        <span class="zv-jr-title">{str(it.title)}</span>
        {it.actor ? <span class="zv-muted"> · {str(it.actor)}</span> : null}
        {it.superseded_by ? <span class="zv-muted"> · {tn("journal.superseded", { id: str(it.superseded_by) })}</span> : null}
        {id ? (
          asking ? (
            <span class="zv-jr-confirm">
              {" "}
              <button
                type="button"
                class="zv-danger"
                data-action="delete-confirm"
                onClick={async () => {
                  const res = await api(projectPath(project, "journal"), { method: "DELETE", query: { event: id } });
                  setR(res);
                  setAsking(false);
                  if (res.kind === "ok") onDeleted();
                }}
              >
                {t("journal.delete_confirm")}
              </button>{" "}
              <button type="button" onClick={() => setAsking(false)}>
                {t("journal.cancel")}
              </button>
            </span>
          ) : (
            <>
              {" "}
              <button type="button" class="zv-jr-delete" data-action="delete" onClick={() => setAsking(true)}>
                {t("journal.delete")}
              </button>
            </>
          )
        ) : null}
      </div>
      <Outcome r={r} />
    </li>
  );
}

function Dossier({ project, topic, d, onChanged, onTopic }: { project: string; topic: string; d: Obj; onChanged: () => void; onTopic: (t: string) => void }) {
  const cp = isObj(d.checkpoint) ? d.checkpoint : null;
  const payload = cp ? cp.payload : undefined;
  const summary = isObj(payload) ? str(payload.summary) : "";
  const topics = list(d.topics);
  const timeline = list(d.timeline);
  const delta = list(d.delta);
  const where = list(d.where);
  const traps = Array.isArray(d.traps) ? d.traps.map(str).filter(Boolean) : [];
  return (
    <div class="zv-jr-dossier" data-topic={topic}>
      <p class="zv-muted" data-field="status">
        {str(d.status)}
      </p>
      {topics.length ? (
        <div class="zv-jr-topics" data-section="topics">
          <h3>{t("journal.subtopics")}</h3>
          <ul class="zv-jr-chips">
            {topics.map((tp) => (
              <li key={str(tp.topic)}>
                <button type="button" class="zv-link" data-subtopic={str(tp.topic)} onClick={() => onTopic(str(tp.topic))}>
                  {str(tp.topic)}
                </button>{" "}
                <span class="zv-muted">{tn("journal.topic_events", { count: Number(tp.events) || 0 })}</span>
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {cp ? (
        <div data-section="checkpoint">
          <h3>{t("journal.checkpoint")}</h3>
          <p>
            <Time value={str(cp.ts)} /> {cp.actor ? <span class="zv-muted">· {str(cp.actor)}</span> : null}
          </p>
          {summary ? <p data-field="summary">{summary}</p> : null}
          {payload !== undefined ? <pre class="zv-pre zv-wrap">{JSON.stringify(payload, null, 2)}</pre> : null}
        </div>
      ) : null}
      {delta.length ? (
        <div data-section="delta">
          <h3>{t("journal.delta")}</h3>
          <ul>
            {delta.map((x) => (
              <li key={str(x.path)} data-changed={x.changed === true ? "true" : "false"}>
                <span class="zv-mono">{str(x.path)}</span> {str(x.summary) ? <span class="zv-muted">— {str(x.summary)}</span> : null}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {traps.length ? (
        <div data-section="traps">
          <h3>{t("journal.traps")}</h3>
          <ul>
            {traps.map((x, i) => (
              <li key={i}>{x}</li>
            ))}
          </ul>
        </div>
      ) : null}
      <div data-section="entries">
        <h3>{t("journal.entries")}</h3>
        {timeline.length === 0 ? (
          <p class="zv-muted" data-field="no-entries">{t("journal.no_entries")}</p>
        ) : (
          <ul class="zv-jr-list">
            {timeline.map((it, i) => (
              <Entry key={str(it.id) || String(i)} project={project} it={it} onDeleted={onChanged} />
            ))}
          </ul>
        )}
      </div>
      {where.length ? (
        <div data-section="where">
          <h3>{t("journal.where")}</h3>
          <ul>
            {where.map((w, i) => (
              <li key={i}>
                <span class="zv-mono">
                  {str(w.path)}:{Number(w.line) || 0}
                </span>{" "}
                {w.symbol ? <strong>{str(w.symbol)}</strong> : null} {w.why ? <span class="zv-muted">{str(w.why)}</span> : null}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}

function WriteForm({ project, topic, onWritten }: { project: string; topic: string; onWritten: () => void }) {
  const [type, setType] = useState<(typeof types)[number]>("decision");
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [r, setR] = useState<ApiResult<Obj> | null>(null);
  return (
    <form
      class="zv-jr-write"
      data-form="write"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        const res = await post<Obj>(projectPath(project, "set"), { topic, type, payload: { summary: text.trim() } });
        setBusy(false);
        setR(res);
        if (res.kind === "ok") {
          setText("");
          onWritten();
        }
      }}
    >
      <label>
        <span>{t("journal.type")}</span>
        <select name="type" value={type} onChange={(e) => setType((e.currentTarget as HTMLSelectElement).value as (typeof types)[number])}>
          {types.map((x) => (
            <option key={x} value={x}>
              {t(`journal.type_${x}`)}
            </option>
          ))}
        </select>
      </label>
      <label class="zv-wide">
        <span>{t("journal.text")}</span>
        <textarea name="text" rows={3} value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
      </label>
      <button type="submit" class="zv-primary" disabled={busy || text.trim() === ""}>
        {t("journal.write")}
      </button>
      {r && r.kind === "ok" ? (
        <p class="zv-ok" data-field="written">
          {tn("journal.written", { id: str(r.data?.id) })}
        </p>
      ) : (
        <Outcome r={r} />
      )}
    </form>
  );
}

function DeleteTopic({ project, topic, onDeleted }: { project: string; topic: string; onDeleted: () => void }) {
  const [asking, setAsking] = useState(false);
  const [r, setR] = useState<ApiResult<Obj> | null>(null);
  return (
    <div class="zv-jr-delete-topic">
      {asking ? (
        <>
          <span>{tn("journal.delete_topic_ask", { topic })}</span>{" "}
          <button
            type="button"
            class="zv-danger"
            data-action="delete-topic-confirm"
            onClick={async () => {
              const res = await api<Obj>(projectPath(project, "journal"), { method: "DELETE", query: { topic } });
              setR(res);
              setAsking(false);
              if (res.kind === "ok") onDeleted();
            }}
          >
            {t("journal.delete_confirm")}
          </button>{" "}
          <button type="button" onClick={() => setAsking(false)}>
            {t("journal.cancel")}
          </button>
        </>
      ) : (
        <button type="button" data-action="delete-topic" onClick={() => setAsking(true)}>
          {t("journal.delete_topic")}
        </button>
      )}
      {r && r.kind === "ok" ? (
        <p class="zv-ok" data-field="topic-deleted">
          {tn("journal.topic_deleted", { count: Number(r.data?.deleted_events) || 0, topic })}
        </p>
      ) : (
        <Outcome r={r} />
      )}
    </div>
  );
}

function JournalPage({ project }: PageProps) {
  const [typed, setTyped] = useState("");
  const [topic, setTopic] = useState("");
  const [asText, setAsText] = useState(false);
  const [history, setHistory] = useState(false);
  // Topic choices: the topics of the project's memory records.
  const known = useApi<{ memories: { topic?: string }[] | null }>(projectPath(project, "memories"), { query: { limit: 500, journal: "0" } }, [project]);
  const choices = known.result && known.result.kind === "ok" ? topicsOf(known.result.data.memories ?? []) : [];
  const query = topic ? { topic, history: history ? "1" : undefined, format: asText ? "text" : undefined } : undefined;
  const loaded = useApi<Obj>(topic ? projectPath(project, "get") : null, { query }, [project]);
  const choose = (tp: string) => {
    setTyped(tp);
    setTopic(tp.trim());
  };
  return (
    <div class="zv-journal">
      <PageHead title={t("journal.title")} />
      <Section>
        <form
          class="zv-search-form"
          data-form="topic"
          onSubmit={(e) => {
            e.preventDefault();
            choose(typed);
          }}
        >
          <label class="zv-wide">
            <span>{t("journal.topic")}</span>
            <input
              type="text"
              name="topic"
              list="zv-jr-topics"
              value={typed}
              placeholder={t("journal.topic_hint")}
              spellcheck={false}
              onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
            />
            <datalist id="zv-jr-topics">
              {choices.map((c) => (
                <option key={c} value={c} />
              ))}
            </datalist>
          </label>
          <label class="zv-check">
            <input type="checkbox" name="text" checked={asText} onChange={(e) => setAsText((e.currentTarget as HTMLInputElement).checked)} /> {t("journal.as_text")}
          </label>
          <label class="zv-check">
            <input type="checkbox" name="history" checked={history} onChange={(e) => setHistory((e.currentTarget as HTMLInputElement).checked)} /> {t("journal.history")}
          </label>
          <button type="submit" class="zv-primary" disabled={typed.trim() === ""}>
            {t("journal.read")}
          </button>
        </form>
        {choices.length && !topic ? (
          <ul class="zv-jr-chips" data-section="choices">
            {choices.map((c) => (
              <li key={c}>
                <button type="button" class="zv-link" data-topic={c} onClick={() => choose(c)}>
                  {c}
                </button>
              </li>
            ))}
          </ul>
        ) : null}
        {!topic ? <p class="zv-muted">{t("journal.hint")}</p> : null}
      </Section>
      {topic ? (
        <>
          <Section title={topic}>
            <ApiView loaded={loaded}>
              {(d) =>
                asText ? (
                  <pre class="zv-pre zv-wrap" data-field="text">
                    {str(d?.text)}
                  </pre>
                ) : (
                  <Dossier project={project} topic={topic} d={d || {}} onChanged={loaded.reload} onTopic={choose} />
                )
              }
            </ApiView>
          </Section>
          <Section title={t("journal.write_title")}>
            <WriteForm project={project} topic={topic} onWritten={loaded.reload} />
            <DeleteTopic project={project} topic={topic} onDeleted={loaded.reload} />
          </Section>
        </>
      ) : null}
    </div>
  );
}

registerPage("journal", JournalPage);
