// Project: code maps. The project's code maps with their key, label, status,
// files and symbols; a form that creates one (from a label alone it is
// resolved in the background, and the list follows its status from
// "resolving" to "done" or "error"); per map an edit of label, key and
// summary, a revoke (resolve again from the label) and a delete.
import { useState } from "preact/hooks";
import { api, post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi, type Loaded } from "../core/ui";
import { codemapMoving } from "./docsdata";
import { wordList } from "./memorydata";

interface CodeMap {
  id: string;
  key: string;
  label: string;
  status?: string;
  files?: string[];
  symbols?: string[] | null;
  summary?: string;
  disabled?: boolean;
  error?: string;
  updated_at?: string;
}

function Field({ id, label, value, set }: { id: string; label: string; value: string; set: (v: string) => void }) {
  return (
    <>
      <label for={id}>{label}</label>
      <input id={id} type="text" value={value} onInput={(e) => set((e.target as HTMLInputElement).value)} />
    </>
  );
}

function CreateMap({ project, done }: { project: string; done: () => void }) {
  const [label, setLabel] = useState("");
  const [files, setFiles] = useState("");
  const [symbols, setSymbols] = useState("");
  const [error, setError] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    setError("");
    const body: Record<string, unknown> = { label };
    if (wordList(files).length > 0) body.files = wordList(files);
    if (wordList(symbols).length > 0) body.symbols = wordList(symbols);
    const r = await post(projectPath(project, "codemap"), body);
    if (r.kind === "ok") {
      setLabel("");
      setFiles("");
      setSymbols("");
      done();
    } else setError(r.message);
  };
  return (
    <Section title={t("codemaps.create")}>
      <form class="zv-form" data-section="create-codemap" onSubmit={submit}>
        <Field id="zv-cm-label" label={t("codemaps.label")} value={label} set={setLabel} />
        <Field id="zv-cm-files" label={t("codemaps.files")} value={files} set={setFiles} />
        <Field id="zv-cm-symbols" label={t("codemaps.symbols")} value={symbols} set={setSymbols} />
        <p>
          <button type="submit" class="zv-primary" data-action="create" disabled={label.trim() === ""}>
            {t("codemaps.save")}
          </button>
        </p>
        {error ? <ErrorBox message={error} /> : null}
      </form>
    </Section>
  );
}

function EditMap({ project, m, done }: { project: string; m: CodeMap; done: () => void }) {
  const [label, setLabel] = useState(m.label);
  const [key, setKey] = useState(m.key);
  const [summary, setSummary] = useState(m.summary ?? "");
  const [error, setError] = useState("");
  const save = async (e: Event) => {
    e.preventDefault();
    const r = await api(projectPath(project, "codemap"), { method: "PUT", body: { id: m.id, label, key, summary } });
    if (r.kind === "ok") done();
    else setError(r.message);
  };
  return (
    <form class="zv-form" data-section="edit-codemap" onSubmit={save}>
      <Field id="zv-cm-edit-label" label={t("codemaps.label")} value={label} set={setLabel} />
      <Field id="zv-cm-edit-key" label={t("codemaps.key")} value={key} set={setKey} />
      <Field id="zv-cm-edit-summary" label={t("codemaps.summary")} value={summary} set={setSummary} />
      <p>
        <button type="submit" class="zv-primary" data-action="save-edit">
          {t("codemaps.save")}
        </button>
      </p>
      {error ? <ErrorBox message={error} /> : null}
    </form>
  );
}

function MapRows({ project, loaded }: { project: string; loaded: Loaded<CodeMap[]> }) {
  const [editing, setEditing] = useState("");
  const [error, setError] = useState("");
  const [deleting, setDeleting] = useState("");
  const act = async (m: CodeMap, what: "revoke" | "delete") => {
    setDeleting("");
    const r =
      what === "revoke"
        ? await post(projectPath(project, "codemap-revoke"), { id: m.id })
        : await api(projectPath(project, "codemap"), { method: "DELETE", body: { id: m.id } });
    setError(r.kind === "ok" ? "" : r.message);
    loaded.reload();
  };
  return (
    <ApiView loaded={loaded}>
      {(rows) => {
        if (!rows || rows.length === 0)
          return (
            <p class="zv-muted" data-section="codemaps" data-field="none">
              {t("codemaps.none")}
            </p>
          );
        return (
          <div data-section="codemaps">
            {error ? <ErrorBox message={error} /> : null}
            <table class="zv-table">
              <thead>
                <tr>
                  <th>{t("codemaps.key")}</th>
                  <th>{t("codemaps.label")}</th>
                  <th>{t("codemaps.status")}</th>
                  <th>{t("codemaps.files")}</th>
                  <th>{t("codemaps.updated")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rows.map((m) => (
                  <tr key={m.id} data-codemap={m.id} data-key={m.key}>
                    <td class="zv-mono">{m.key}</td>
                    <td>
                      {m.label}
                      {m.summary ? <div class="zv-muted">{m.summary}</div> : null}
                      {editing === m.id ? (
                        <EditMap
                          project={project}
                          m={m}
                          done={() => {
                            setEditing("");
                            loaded.reload();
                          }}
                        />
                      ) : null}
                    </td>
                    <td data-field="status" data-status={m.status || "new"}>
                      {t(`codemaps.s_${m.status || "new"}`)}
                      {m.error ? <div class="zv-muted">{m.error}</div> : null}
                    </td>
                    <td data-field="files" class="zv-mono">
                      {(m.files ?? []).join(", ") || "—"}
                      <div class="zv-muted">{t("codemaps.n_symbols", { n: (m.symbols ?? []).length })}</div>
                    </td>
                    <td>
                      <Time value={m.updated_at} />
                    </td>
                    <td>
                      <button type="button" data-action="edit" onClick={() => setEditing(editing === m.id ? "" : m.id)}>
                        {t("codemaps.edit")}
                      </button>{" "}
                      <button type="button" data-action="revoke" onClick={() => act(m, "revoke")}>
                        {t("codemaps.revoke")}
                      </button>{" "}
                      <button type="button" data-action="delete" onClick={() => setDeleting(m.id)}>
                        {t("codemaps.delete")}
                      </button>
                      {deleting === m.id ? (
                        <p data-field="confirm">
                          {t("codemaps.confirm_delete", { key: m.key })}{" "}
                          <button type="button" class="zv-primary" data-action="confirm-delete" onClick={() => act(m, "delete")}>
                            {t("codemaps.delete")}
                          </button>
                        </p>
                      ) : null}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
      }}
    </ApiView>
  );
}

function CodeMapsPage({ project }: PageProps) {
  // While a map is being resolved the list is read again every second.
  const loaded = useApi<CodeMap[]>(projectPath(project, "codemap"), {}, [project], (r) =>
    r && r.kind === "ok" && (r.data ?? []).some(codemapMoving) ? 1000 : 0,
  );
  return (
    <div class="zv-codemaps">
      <PageHead title={t("codemaps.title")} />
      <Section title={t("codemaps.list")}>
        <MapRows project={project} loaded={loaded} />
      </Section>
      <CreateMap project={project} done={loaded.reload} />
    </div>
  );
}

registerPage("codemaps", CodeMapsPage);
