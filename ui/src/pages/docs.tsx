// Project: documents. The project map (the plain-text page agents read
// first) at the head; the docs by topic; one doc opened with its sections
// (and their past versions on request) and a form that writes sections as
// JSON; and the import of docs from journal decisions, run first as a dry
// run that lists what it would write, then applied after a confirmation.
import { useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";
import { sectionText } from "./docsdata";

interface DocRow {
  topic: string;
  title?: string;
  summary?: string;
  sections: string[];
  updated?: string;
  changes: number;
}

interface DocSection {
  name: string;
  value: unknown;
  version: number;
  by?: string;
  at?: string;
  retracted?: boolean;
}

interface DocView {
  doc: { topic: string; title?: string; sections: DocSection[] | null; history?: DocSection[] | null };
  text: string;
}

interface ImportRow {
  topic: string;
  status: string;
  changed?: string[];
  unchanged?: string[];
  error?: string;
}

interface ImportReport {
  dry_run: boolean;
  rows: ImportRow[];
  text: string;
}

function OneDoc({ project, topic, changed }: { project: string; topic: string; changed: () => void }) {
  const [history, setHistory] = useState(false);
  const [draft, setDraft] = useState("");
  const [error, setError] = useState("");
  const [message, setMessage] = useState("");
  const loaded = useApi<DocView>(projectPath(project, "doc"), { query: { topic, history: history ? "1" : undefined } }, [project, topic, history]);
  const save = async (e: Event) => {
    e.preventDefault();
    let sections: unknown;
    try {
      sections = JSON.parse(draft);
    } catch {
      setError(t("docs.bad_json"));
      return;
    }
    const r = await post<{ message: string }>(projectPath(project, "doc"), { topic, sections });
    if (r.kind === "ok") {
      setError("");
      setMessage(r.data.message);
      setDraft("");
      loaded.reload();
      changed();
    } else setError(r.message);
  };
  return (
    <Section title={topic}>
      <label>
        <input type="checkbox" data-action="history" checked={history} onChange={(e) => setHistory((e.target as HTMLInputElement).checked)} /> {t("docs.history")}
      </label>
      <ApiView loaded={loaded}>
        {(v) => (
          <div data-section="doc" data-topic={v.doc.topic}>
            {[...(v.doc.sections ?? []), ...(history ? (v.doc.history ?? []) : [])].map((s, i) => (
              <div key={i} data-doc-section={s.name} class={s.retracted ? "zv-muted" : ""}>
                <h4>
                  {s.name} <span class="zv-muted">v{s.version} {s.by ?? ""}</span> <Time value={s.at} />
                </h4>
                <pre class="zv-mono">{sectionText(s.value)}</pre>
              </div>
            ))}
          </div>
        )}
      </ApiView>
      <form class="zv-form" data-section="edit-doc" onSubmit={save}>
        <label for="zv-doc-sections">{t("docs.sections_json")}</label>
        <textarea id="zv-doc-sections" rows={4} value={draft} placeholder='{"rules": ["…"]}' onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} />
        <p>
          <button type="submit" class="zv-primary" data-action="save-doc" disabled={draft.trim() === ""}>
            {t("docs.save")}
          </button>
        </p>
        {message ? <p data-field="message">{message}</p> : null}
        {error ? <ErrorBox message={error} /> : null}
      </form>
    </Section>
  );
}

function Import({ project, done }: { project: string; done: () => void }) {
  const [prefix, setPrefix] = useState("Flow.");
  const [report, setReport] = useState<ImportReport | null>(null);
  const [error, setError] = useState("");
  const [asking, setAsking] = useState(false);
  const run = async (apply: boolean) => {
    setAsking(false);
    const r = await post<ImportReport>(projectPath(project, "doc/import"), { prefix, dry_run: !apply });
    if (r.kind === "ok") {
      setError("");
      setReport(r.data);
      if (apply) done();
    } else setError(r.message);
  };
  return (
    <Section title={t("docs.import")}>
      <div class="zv-form" data-section="import">
        <label for="zv-doc-prefix">{t("docs.prefix")}</label>
        <input id="zv-doc-prefix" type="text" value={prefix} onInput={(e) => setPrefix((e.target as HTMLInputElement).value)} />
        <p>
          <button type="button" data-action="dry-run" onClick={() => run(false)}>
            {t("docs.dry_run")}
          </button>{" "}
          <button type="button" data-action="apply" disabled={!report || !report.dry_run} onClick={() => setAsking(true)}>
            {t("docs.apply")}
          </button>
        </p>
        {asking ? (
          <p data-field="confirm">
            {t("docs.confirm_import")}{" "}
            <button type="button" class="zv-primary" data-action="confirm-apply" onClick={() => run(true)}>
              {t("docs.apply")}
            </button>
          </p>
        ) : null}
        {error ? <ErrorBox message={error} /> : null}
        {report ? (
          <div data-field="report" data-dry-run={report.dry_run ? "true" : "false"}>
            <p>{report.text}</p>
            <table class="zv-table">
              <tbody>
                {report.rows.map((r) => (
                  <tr key={r.topic} data-import-row={r.topic} data-status={r.status}>
                    <td>{r.topic}</td>
                    <td>{t(`docs.i_${r.status}`)}</td>
                    <td class="zv-mono">{(r.changed ?? []).join(", ") || r.error || ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : null}
      </div>
    </Section>
  );
}

function DocsPage({ project }: PageProps) {
  const [open, setOpen] = useState("");
  const map = useApi<string>(projectPath(project, "map"), { as: "text" }, [project]);
  const list = useApi<{ docs: DocRow[]; count: number }>(projectPath(project, "docs"), {}, [project]);
  const changed = () => {
    list.reload();
    map.reload();
  };
  return (
    <div class="zv-docs">
      <PageHead title={t("docs.title")} />
      <Section title={t("docs.map")}>
        <ApiView loaded={map}>{(text) => <pre class="zv-mono" data-section="map" style="white-space: pre-wrap">{text}</pre>}</ApiView>
      </Section>
      <Section title={t("docs.list")}>
        <ApiView loaded={list}>
          {(v) =>
            v.docs.length === 0 ? (
              <p class="zv-muted" data-section="docs" data-field="none">
                {t("docs.none")}
              </p>
            ) : (
              <table class="zv-table" data-section="docs">
                <tbody>
                  {v.docs.map((d) => (
                    <tr key={d.topic} data-doc={d.topic}>
                      <td>
                        <button type="button" class="zv-link" data-action="open" onClick={() => setOpen(d.topic)}>
                          {d.topic}
                        </button>
                        <div class="zv-muted">{d.summary || d.title || ""}</div>
                      </td>
                      <td class="zv-mono">{d.sections.join(", ")}</td>
                      <td>
                        <Time value={d.updated} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )
          }
        </ApiView>
      </Section>
      {open ? <OneDoc project={project} topic={open} changed={changed} /> : null}
      <Import project={project} done={changed} />
    </div>
  );
}

registerPage("docs", DocsPage);
