// Project: notes. The project's notes by kind, with a search and a grouping
// by day; one note opens with its content, checklist (ticked here), done
// mark and history. An htmlform note's page is shown in a sandboxed frame as
// the daemon serves it (text put into the frame, under the page's own
// policy), with its saved answers and the Save and Submit buttons that hand
// the frame's values to the daemon.
import { useEffect, useRef, useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, CommitInput, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";
import { answerText, noteKinds, noteListQuery, savedAnswers, type Note, type NoteDay } from "./notesdata";

interface HistoryEntry {
  id: string;
  ts?: string;
  actor?: string;
  field?: string;
  old?: string;
  new?: string;
}

// The htmlform page in its frame, and the buttons that save and submit it.
function FormFrame({ project, note, changed }: { project: string; note: Note; changed: () => void }) {
  const page = useApi<string>(projectPath(project, "note"), { query: { op: "htmlform", id: note.id }, as: "text" }, [project, note.id, note.updated_at]);
  const frame = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(240);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const waiting = useRef<Map<number, (a: Record<string, unknown>) => void>>(new Map());
  const seq = useRef(1);
  useEffect(() => {
    const onMessage = (ev: MessageEvent) => {
      if (!frame.current || ev.source !== frame.current.contentWindow) return;
      const d = ev.data;
      if (!d || typeof d !== "object" || d.zvx !== "hf" || d.v !== 1) return;
      if ((d.t === "size" || d.t === "ready") && typeof d.h === "number") setHeight(Math.min(2000, Math.max(120, d.h + 16)));
      if (d.t === "values" && typeof d.req === "number") {
        const done = waiting.current.get(d.req);
        waiting.current.delete(d.req);
        if (done) done(d.answers && typeof d.answers === "object" ? d.answers : {});
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);
  const collect = () =>
    new Promise<Record<string, unknown>>((resolve, reject) => {
      const w = frame.current?.contentWindow;
      if (!w) return reject(new Error("no frame"));
      const req = seq.current++;
      waiting.current.set(req, resolve);
      w.postMessage({ zvx: "hf", v: 1, t: "collect", req }, "*");
      setTimeout(() => {
        if (waiting.current.delete(req)) reject(new Error(t("notes.frame_silent")));
      }, 5000);
    });
  const save = async (submit: boolean) => {
    setBusy(true);
    setError("");
    try {
      const answers = await collect();
      const path = projectPath(project, "note");
      const r = await post(path, { answers }, { query: { op: "answers", id: note.id } });
      if (r.kind !== "ok") throw new Error(r.kind === "absent" ? t("api.absent") : r.message);
      if (submit) {
        const s = await post(path, {}, { query: { op: "submit", id: note.id } });
        if (s.kind !== "ok") throw new Error(s.kind === "absent" ? t("api.absent") : s.message);
      }
      changed();
    } catch (e) {
      setError(String((e as Error).message || e));
    }
    setBusy(false);
  };
  const answers = Object.entries(savedAnswers(note));
  return (
    <div data-section="htmlform">
      <ApiView loaded={page}>
        {(doc) => (
          <iframe
            ref={frame}
            class="zv-note-frame"
            sandbox="allow-scripts"
            srcdoc={doc}
            title={note.title}
            style={{ width: "100%", height: `${height}px`, border: "1px solid var(--line)", borderRadius: "6px", background: "#fff" }}
          />
        )}
      </ApiView>
      <p class="zv-page-tools">
        <button type="button" data-action="save-form" disabled={busy} onClick={() => save(false)}>
          {t("notes.save")}
        </button>
        <button type="button" class="zv-primary" data-action="submit-form" disabled={busy} onClick={() => save(true)}>
          {t("notes.submit")}
        </button>
        {note.submitted ? <span class="zv-ok" data-field="submitted">{t("notes.submitted")}</span> : null}
      </p>
      {error ? <ErrorBox message={error} /> : null}
      <h3>{t("notes.answers")}</h3>
      {answers.length === 0 ? (
        <p class="zv-muted" data-field="answers-none">{t("notes.no_answers")}</p>
      ) : (
        <dl class="zv-kv" data-field="answers">
          {answers.map(([k, v]) => [
            <dt key={`k${k}`}>{k}</dt>,
            <dd key={`v${k}`} data-answer={k}>
              {answerText(v)}
            </dd>,
          ])}
        </dl>
      )}
    </div>
  );
}

function NoteView({ project, id, changed }: { project: string; id: string; changed: () => void }) {
  const one = useApi<Note>(projectPath(project, "note"), { query: { op: "get", id } }, [project, id]);
  const history = useApi<HistoryEntry[]>(projectPath(project, "note"), { query: { op: "history", id } }, [project, id]);
  const [error, setError] = useState("");
  const reload = () => {
    one.reload();
    history.reload();
    changed();
  };
  const write = async (query: Record<string, string>) => {
    setError("");
    const r = await post(projectPath(project, "note"), {}, { query: { id, ...query } });
    if (r.kind === "ok") reload();
    else setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  return (
    <Section title={t("notes.open")}>
      <ApiView loaded={one}>
        {(n) => (
          <div data-field="note" data-note-open={n.id} data-done={n.done ? "true" : "false"}>
            <h3 data-field="n-title">{n.title}</h3>
            <p class="zv-muted">
              {n.kind} · {n.format || "md"} · <Time value={n.updated_at || n.created_at} />
            </p>
            {n.desc ? <p data-field="n-desc">{n.desc}</p> : null}
            {(n.format || "").toLowerCase() === "htmlform" ? (
              <FormFrame project={project} note={n} changed={reload} />
            ) : n.content ? (
              <pre data-field="n-content" style={{ whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
                {n.content}
              </pre>
            ) : null}
            {(n.checklist ?? []).length > 0 ? (
              <ul data-field="checklist" style={{ listStyle: "none", paddingLeft: 0 }}>
                {(n.checklist ?? []).map((c, i) => (
                  <li key={i}>
                    <label>
                      <input type="checkbox" data-item={i} checked={c.done} onChange={(e) => write({ op: "check", item: String(i), done: String((e.target as HTMLInputElement).checked) })} /> {c.text}
                    </label>
                  </li>
                ))}
              </ul>
            ) : null}
            <p>
              <button type="button" data-action="done" onClick={() => write({ op: "done", done: n.done ? "false" : "true" })}>
                {n.done ? t("notes.reopen") : t("notes.mark_done")}
              </button>
            </p>
            {error ? <ErrorBox message={error} /> : null}
          </div>
        )}
      </ApiView>
      <h3>{t("notes.history")}</h3>
      <ApiView loaded={history}>
        {(rows) =>
          (rows ?? []).length === 0 ? (
            <p class="zv-muted" data-field="history-none">{t("notes.no_history")}</p>
          ) : (
            <table class="zv-table" data-field="history">
              <tbody>
                {rows.map((h) => (
                  <tr key={h.id}>
                    <td>
                      <Time value={h.ts} />
                    </td>
                    <td>{h.actor || "—"}</td>
                    <td>{h.field}</td>
                    <td style={{ overflowWrap: "anywhere" }}>{(h.new || "").slice(0, 120)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )
        }
      </ApiView>
    </Section>
  );
}

function NoteRows({ notes, open }: { notes: Note[]; open: (id: string) => void }) {
  return (
    <table class="zv-table" data-section="notes">
      <tbody>
        {notes.map((n) => (
          <tr key={n.id} data-note={n.id} data-kind={n.kind}>
            <td data-field="title">
              <button type="button" class="zv-link" data-action="open" onClick={() => open(n.id)}>
                {n.title}
              </button>
              {n.done ? <span class="zv-ok"> ✓</span> : null}
            </td>
            <td class="zv-muted">{n.kind}</td>
            <td>
              <Time value={n.updated_at || n.created_at} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function NotesPage({ project }: PageProps) {
  const [kind, setKind] = useState("all");
  const [query, setQuery] = useState("");
  const [byDay, setByDay] = useState(false);
  const [open, setOpen] = useState<string | null>(null);
  const loaded = useApi<Note[] | NoteDay[]>(projectPath(project, "note"), { query: noteListQuery(kind, query, byDay) }, [project, kind, query, byDay]);
  return (
    <div class="zv-notes">
      <PageHead title={t("notes.title")} />
      <div class="zv-form">
        <label for="zv-note-kind">{t("notes.kind")}</label>
        <select id="zv-note-kind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
          {noteKinds.map((k) => (
            <option key={k} value={k}>
              {k === "all" ? t("notes.all_kinds") : k}
            </option>
          ))}
        </select>
        <label for="zv-note-q">{t("notes.search")}</label>
        <CommitInput id="zv-note-q" value={query} onCommit={setQuery} />
        <label for="zv-note-day">{t("notes.by_day")}</label>
        <input id="zv-note-day" type="checkbox" checked={byDay} onChange={(e) => setByDay((e.target as HTMLInputElement).checked)} />
      </div>
      {open ? <NoteView project={project} id={open} changed={loaded.reload} /> : null}
      <Section title={t("notes.list")}>
        <ApiView loaded={loaded}>
          {(v) => {
            const list = v ?? [];
            if (list.length === 0)
              return (
                <p class="zv-muted" data-field="none">
                  {t("notes.none")}
                </p>
              );
            if (byDay)
              return (
                <div>
                  {(list as NoteDay[]).map((d) => (
                    <div key={d.day} data-day={d.day}>
                      <h3 data-field="day-label">{d.label}</h3>
                      <NoteRows notes={d.notes} open={setOpen} />
                    </div>
                  ))}
                </div>
              );
            return <NoteRows notes={list as Note[]} open={setOpen} />;
          }}
        </ApiView>
      </Section>
    </div>
  );
}

registerPage("notes", NotesPage);
