// History: activity. What happened in the project over a window (the last
// hour, today, the last days), optionally narrowed to one dotted topic: the
// window's notes, file edits and tool calls, and the topic's journal rows,
// paged from the newest end.
import { useState } from "preact/hooks";
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, CommitInput, PageHead, Section, useApi } from "../core/ui";
import { activityWindows, newerOffset, olderOffset } from "./notesdata";

interface Activity {
  window: string;
  from: string;
  to: string;
  notes: { t: string; id: string; kind: string; title: string }[] | null;
  edits: { t: string; file: string; lines?: string; author?: string }[] | null;
  tools: { t: string; src?: string; tool: string; q?: string }[] | null;
  note?: string;
  topic?: string;
  journal?: { t: string; topic: string; type: string; title: string; actor?: string }[];
  journal_total?: number;
  journal_next_offset?: number;
}

const pageSize = 20;

function ActivityPage({ project }: PageProps) {
  const [since, setSince] = useState("today");
  const [topic, setTopic] = useState("");
  const [offset, setOffset] = useState(0);
  const query = { since, topic: topic.trim() || undefined, limit: topic.trim() ? pageSize : undefined, offset: topic.trim() ? offset : undefined };
  const loaded = useApi<Activity>(projectPath(project, "memory"), { query }, [project, since, topic, offset]);
  return (
    <div class="zv-activity">
      <PageHead title={t("activity.title")} />
      <div class="zv-form">
        <label for="zv-act-window">{t("activity.window")}</label>
        <select
          id="zv-act-window"
          value={since}
          onChange={(e) => {
            setSince((e.target as HTMLSelectElement).value);
            setOffset(0);
          }}
        >
          {activityWindows.map((w) => (
            <option key={w} value={w}>
              {t(`activity.w_${w}`)}
            </option>
          ))}
        </select>
        <label for="zv-act-topic">{t("activity.topic")}</label>
        <CommitInput
          id="zv-act-topic"
          value={topic}
          onCommit={(v) => {
            setTopic(v);
            setOffset(0);
          }}
        />
      </div>
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            <p class="zv-muted" data-field="window">
              {v.from} – {v.to} ({v.window})
            </p>
            {v.note ? <p class="zv-muted" data-field="note">{v.note}</p> : null}
            {v.topic ? (
              <Section title={t("activity.journal", { topic: v.topic })}>
                {(v.journal ?? []).length === 0 ? (
                  <p class="zv-muted">{t("activity.none")}</p>
                ) : (
                  <table class="zv-table" data-section="journal" data-offset={offset}>
                    <tbody>
                      {(v.journal ?? []).map((j, i) => (
                        <tr key={i} data-row={j.title}>
                          <td>{j.t}</td>
                          <td class="zv-mono">{j.topic}</td>
                          <td>{j.type}</td>
                          <td style={{ overflowWrap: "anywhere" }}>{j.title}</td>
                          <td>{j.actor || ""}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
                <p class="zv-page-tools">
                  <button type="button" data-action="newer" disabled={newerOffset(offset, pageSize) === undefined} onClick={() => setOffset(newerOffset(offset, pageSize) ?? 0)}>
                    {t("activity.newer")}
                  </button>
                  <button type="button" data-action="older" disabled={olderOffset(v.journal_next_offset) === undefined} onClick={() => setOffset(olderOffset(v.journal_next_offset) ?? offset)}>
                    {t("activity.older")}
                  </button>
                  <span class="zv-muted" data-field="total">
                    {t("activity.total", { n: String(v.journal_total ?? 0) })}
                  </span>
                </p>
              </Section>
            ) : null}
            <Section title={t("activity.notes")}>
              {(v.notes ?? []).length === 0 ? (
                <p class="zv-muted">{t("activity.none")}</p>
              ) : (
                <table class="zv-table" data-section="notes">
                  <tbody>
                    {(v.notes ?? []).map((n) => (
                      <tr key={n.id} data-note={n.id}>
                        <td>{n.t}</td>
                        <td>{n.kind}</td>
                        <td style={{ overflowWrap: "anywhere" }}>{n.title}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </Section>
            <Section title={t("activity.edits")}>
              {(v.edits ?? []).length === 0 ? (
                <p class="zv-muted">{t("activity.none")}</p>
              ) : (
                <table class="zv-table" data-section="edits">
                  <tbody>
                    {(v.edits ?? []).map((e, i) => (
                      <tr key={i}>
                        <td>{e.t}</td>
                        <td class="zv-mono" style={{ overflowWrap: "anywhere" }}>{e.file}</td>
                        <td>{e.lines || ""}</td>
                        <td>{e.author || ""}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </Section>
            <Section title={t("activity.tools")}>
              {(v.tools ?? []).length === 0 ? (
                <p class="zv-muted">{t("activity.none")}</p>
              ) : (
                <table class="zv-table" data-section="tools">
                  <tbody>
                    {(v.tools ?? []).map((x, i) => (
                      <tr key={i}>
                        <td>{x.t}</td>
                        <td>{x.src || ""}</td>
                        <td class="zv-mono">{x.tool}</td>
                        <td style={{ overflowWrap: "anywhere" }}>{x.q || ""}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </Section>
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("activity", ActivityPage);
