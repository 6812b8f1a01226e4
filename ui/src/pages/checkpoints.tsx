// Work: checkpoints. The project's memory records (newest first, the
// current ones unless the history is asked for) with the journal rows of the
// same topic when a topic is chosen; a record opens with its whole lookup
// answer (payload, children, what superseded it), or the refusal as the
// daemon worded it.
import { Fragment } from "preact";
import { useState } from "preact/hooks";
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, Loading, PageHead, Section, Time, useApi } from "../core/ui";
import { topicsOf } from "./memorydata";

interface MemoryRecord {
  id: string;
  ts?: string;
  updated_at?: string;
  author?: string;
  agent?: string;
  topic?: string;
  summary?: string;
  status?: string;
  payload?: unknown;
  superseded_by?: string;
  history_note?: string;
}

interface JournalRow {
  id: string;
  ts?: string;
  topic?: string;
  type?: string;
  title?: string;
  actor?: string;
}

interface MemoriesView {
  memories: MemoryRecord[] | null;
  count: number;
  journal?: JournalRow[] | null;
  journal_count?: number;
}

function Record({ project, id }: { project: string; id: string }) {
  const loaded = useApi<Record<string, unknown>>(projectPath(project, `memory/${encodeURIComponent(id)}`), {}, [project, id]);
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  if (r.kind !== "ok")
    return (
      <div data-field="record-error" data-record={id}>
        <ErrorBox message={r.message || t("api.absent")} />
      </div>
    );
  const d = r.data || {};
  const payload = d.payload;
  return (
    <div data-field="record" data-record={id}>
      <dl class="zv-kv">
        {["id", "topic", "summary", "status", "agent", "author", "superseded_by", "history_note"]
          .filter((k) => typeof d[k] === "string" && d[k] !== "")
          .map((k) => (
            <Fragment key={k}>
              <dt>{t(`checkpoints.f_${k}`)}</dt>
              <dd data-field={`r-${k}`}>{String(d[k])}</dd>
            </Fragment>
          ))}
        {typeof d.ts === "string" ? (
          <>
            <dt>{t("checkpoints.f_ts")}</dt>
            <dd>
              <Time value={d.ts} relative={false} />
            </dd>
          </>
        ) : null}
      </dl>
      <pre class="zv-mono" data-field="r-json">
        {JSON.stringify(payload !== undefined && payload !== null ? payload : d, null, 2)}
      </pre>
    </div>
  );
}

function CheckpointsPage({ project }: PageProps) {
  const [topic, setTopic] = useState("");
  const [history, setHistory] = useState(false);
  const [open, setOpen] = useState("");
  const [wanted, setWanted] = useState("");
  // The topics come from the unfiltered list, so the filter keeps its choices.
  const all = useApi<MemoriesView>(projectPath(project, "memories"), { query: { limit: 500, journal: "0" } }, [project]);
  const loaded = useApi<MemoriesView>(
    projectPath(project, "memories"),
    { query: { topic: topic || undefined, limit: 200, history: history ? "1" : undefined } },
    [project, topic, history],
  );
  const topics = all.result && all.result.kind === "ok" ? topicsOf(all.result.data.memories ?? []) : [];
  return (
    <div class="zv-checkpoints">
      <PageHead title={t("checkpoints.title")} />
      <div class="zv-form">
        <label for="zv-cp-topic">{t("checkpoints.topic")}</label>
        <select id="zv-cp-topic" value={topic} onChange={(e) => setTopic((e.target as HTMLSelectElement).value)}>
          <option value="">{t("checkpoints.all_topics")}</option>
          {topics.map((tp) => (
            <option key={tp} value={tp} data-topic={tp}>
              {tp}
            </option>
          ))}
        </select>{" "}
        <label>
          <input type="checkbox" data-field="history" checked={history} onChange={(e) => setHistory((e.target as HTMLInputElement).checked)} />{" "}
          {t("checkpoints.history")}
        </label>
      </div>
      <Section title={t("checkpoints.memories")}>
        <ApiView loaded={loaded}>
          {(v) => {
            const rows = v.memories ?? [];
            return (
              <div data-section="memories">
                {rows.length === 0 ? (
                  <p class="zv-muted" data-field="none">
                    {t("checkpoints.none")}
                  </p>
                ) : (
                  <table class="zv-table">
                    <thead>
                      <tr>
                        <th>{t("checkpoints.f_ts")}</th>
                        <th>{t("checkpoints.f_topic")}</th>
                        <th>{t("checkpoints.f_summary")}</th>
                        <th>{t("checkpoints.f_agent")}</th>
                        <th />
                      </tr>
                    </thead>
                    <tbody>
                      {rows.map((row) => (
                        <tr key={row.id} data-memory={row.id} data-topic={row.topic || ""}>
                          <td>
                            <Time value={row.ts} />
                          </td>
                          <td>{row.topic || "—"}</td>
                          <td data-field="summary">
                            {row.summary || ""}
                            {row.superseded_by ? <span class="zv-muted"> · {t("checkpoints.superseded")}</span> : null}
                          </td>
                          <td>{row.agent || row.author || "—"}</td>
                          <td>
                            <button type="button" data-action="open" onClick={() => setOpen(row.id)}>
                              {t("checkpoints.open")}
                            </button>
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
                {v.journal && v.journal.length > 0 ? (
                  <div data-section="journal">
                    <h3>{t("checkpoints.journal")}</h3>
                    <ul>
                      {v.journal.map((j) => (
                        <li key={j.id} data-journal={j.id}>
                          <Time value={j.ts} /> <span class="zv-tag">{j.type || ""}</span> {j.title || ""}
                        </li>
                      ))}
                    </ul>
                  </div>
                ) : null}
              </div>
            );
          }}
        </ApiView>
      </Section>
      <form
        class="zv-form"
        data-section="open-id"
        onSubmit={(e) => {
          e.preventDefault();
          setOpen(wanted.trim());
        }}
      >
        <label for="zv-cp-id">{t("checkpoints.by_id")}</label>
        <input id="zv-cp-id" type="text" class="zv-mono" value={wanted} onInput={(e) => setWanted((e.target as HTMLInputElement).value)} />{" "}
        <button type="submit" data-action="open-id" disabled={wanted.trim() === ""}>
          {t("checkpoints.open")}
        </button>
      </form>
      {open ? (
        <Section title={t("checkpoints.record")}>
          <Record project={project} id={open} />
        </Section>
      ) : null}
    </div>
  );
}

registerPage("checkpoints", CheckpointsPage);
