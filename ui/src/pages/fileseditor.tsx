// The Files page's editor: one project file from file-raw in Monaco, written
// back with file-save. The file opens writable only when the editor's value
// is byte for byte the file (editRefusal: the text's hash is the daemon's
// "hash" of the bytes on disk, one kind of line end, a model that keeps it);
// a file that is not valid UTF-8 arrives with U+FFFD in it, its hash differs,
// and it stays read-only, so a save can never write the replacement
// characters over it. Before a save the file's hash on disk is read again: a
// file changed since it was opened is not overwritten unless asked.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, post, projectPath } from "../core/api";
import { contentHash, editRefusal, eolOf, type EditRefusal } from "../core/editorcheck";
import { t } from "../core/lang";
import { loadMonaco, monacoTheme } from "../core/monaco";
import { ApiView, ErrorBox, Time, useApi } from "../core/ui";
import { languageOf } from "./searchsource";
import { tn } from "./searchtext";

export interface RawFile {
  file: string;
  content: string;
  hash: string;
  size: number;
  mtime: string;
}

// What the page can ask of the open editor.
export interface EditorHandle {
  reveal: (line: number, endLine?: number) => void;
}

type SaveState =
  | { n: number; kind: "saved"; bytes: number }
  | { n: number; kind: "error"; message: string }
  | { n: number; kind: "conflict" };

function Editor({
  project,
  raw,
  onHandle,
  onSaved,
  onDirty,
  onReload,
}: {
  project: string;
  raw: RawFile;
  onHandle: (h: EditorHandle | null) => void;
  onSaved: () => void;
  onDirty: (dirty: boolean) => void;
  onReload: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const model = useRef<any>(null);
  const base = useRef({ hash: raw.hash, version: 0 });
  const [refusal, setRefusal] = useState<EditRefusal | "wait">("wait");
  const [editorError, setEditorError] = useState("");
  const [dirty, setDirty] = useState(false);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<SaveState | null>(null);
  // The size on disk, the opened one until a save wrote another.
  const [size, setSize] = useState(raw.size);
  const saveRef = useRef<(force: boolean) => void>(() => {});

  const writable = refusal === "";

  useEffect(() => {
    if (!box.current) return;
    let disposed = false;
    let editor: any;
    setRefusal("wait");
    setDirty(false);
    onDirty(false);
    loadMonaco().then(
      async (monaco) => {
        if (disposed || !box.current) return;
        const m = monaco.editor.createModel(raw.content, languageOf(monaco, raw.file));
        m.setEOL(eolOf(raw.content) === "\r\n" ? monaco.editor.EndOfLineSequence.CRLF : monaco.editor.EndOfLineSequence.LF);
        model.current = m;
        const why = await editRefusal(raw.content, raw.hash, m.getValue());
        if (disposed) {
          m.dispose();
          return;
        }
        base.current = { hash: raw.hash, version: m.getAlternativeVersionId() };
        editor = monaco.editor.create(box.current, {
          model: m,
          readOnly: why !== "",
          domReadOnly: why !== "",
          automaticLayout: true,
          minimap: { enabled: false },
          scrollBeyondLastLine: false,
          theme: monacoTheme(),
        });
        editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => saveRef.current(false));
        m.onDidChangeContent(() => {
          const d = m.getAlternativeVersionId() !== base.current.version;
          setDirty(d);
          onDirty(d);
        });
        setRefusal(why);
        onHandle({
          reveal(line, endLine) {
            const from = Math.max(1, Math.min(line || 1, m.getLineCount()));
            const to = Math.max(from, Math.min(endLine || from, m.getLineCount()));
            editor.setSelection({ startLineNumber: from, startColumn: 1, endLineNumber: to, endColumn: m.getLineMaxColumn(to) });
            editor.revealLinesInCenter(from, to);
            editor.focus();
            if (box.current) box.current.dataset.line = String(from);
          },
        });
      },
      (e) => setEditorError(String((e as Error)?.message || e)),
    );
    return () => {
      disposed = true;
      onHandle(null);
      onDirty(false);
      if (editor) editor.dispose();
      if (model.current) model.current.dispose();
      model.current = null;
    };
  }, [raw]);

  const save = async (force: boolean) => {
    const m = model.current;
    // Only a file that opened writable is ever sent.
    if (!m || refusal !== "" || busy) return;
    const content: string = m.getValue();
    const version: number = m.getAlternativeVersionId();
    const n = (saved?.n || 0) + 1;
    setBusy(true);
    try {
      if (!force) {
        const now = await api<RawFile>(projectPath(project, "file-raw"), { query: { file: raw.file } });
        if (now.kind !== "ok") {
          setSaved({ n, kind: "error", message: now.kind === "absent" ? t("api.absent") : now.message });
          return;
        }
        if (now.data.hash !== base.current.hash) {
          setSaved({ n, kind: "conflict" });
          return;
        }
      }
      const r = await post<{ ok: boolean; bytes: number }>(projectPath(project, "file-save"), { file: raw.file, content });
      if (r.kind !== "ok") {
        setSaved({ n, kind: "error", message: r.kind === "absent" ? t("api.absent") : r.message });
        return;
      }
      base.current = { hash: await contentHash(content), version };
      const d = m.getAlternativeVersionId() !== version;
      setDirty(d);
      onDirty(d);
      const bytes = typeof r.data?.bytes === "number" ? r.data.bytes : new TextEncoder().encode(content).length;
      setSize(bytes);
      setSaved({ n, kind: "saved", bytes });
      onSaved();
    } finally {
      setBusy(false);
    }
  };
  saveRef.current = save;

  const reason = refusal === "wait" || refusal === "" ? "" : t(`files.readonly_${refusal}`);
  return (
    <div class="zv-files-editor-wrap">
      <div class="zv-files-bar">
        <span class="zv-muted" data-field="size">
          {tn("files.bytes", { count: size })}
        </span>
        {saved?.kind === "saved" ? null : (
          <span class="zv-muted">
            {t("files.modified")} <Time value={raw.mtime} />
          </span>
        )}
        <span class="zv-spacer" />
        {dirty ? (
          <span class="zv-tag zv-files-dirty" data-field="dirty">
            {t("files.unsaved")}
          </span>
        ) : null}
        <button type="button" class="zv-primary" data-action="save" disabled={!writable || !dirty || busy} onClick={() => save(false)}>
          {t("files.save")}
        </button>
      </div>
      {reason ? (
        <p class="zv-files-readonly" data-field="readonly" data-reason={refusal}>
          {reason}
        </p>
      ) : null}
      {saved ? (
        <div data-field="save-answer" data-run={String(saved.n)} data-kind={saved.kind}>
          {saved.kind === "saved" ? <p class="zv-ok">{tn("files.saved", { count: saved.bytes })}</p> : null}
          {saved.kind === "error" ? <ErrorBox message={saved.message} /> : null}
          {saved.kind === "conflict" ? (
            <div class="zv-error zv-files-conflict" role="alert">
              <span>{t("files.conflict")}</span>{" "}
              <button type="button" data-action="overwrite" disabled={busy} onClick={() => save(true)}>
                {t("files.overwrite")}
              </button>{" "}
              <button type="button" data-action="reload-file" disabled={busy} onClick={onReload}>
                {t("files.reload_file")}
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
      {editorError ? <ErrorBox message={editorError} /> : null}
      <div
        class="zv-editor zv-files-editor"
        ref={box}
        data-field="editor"
        data-file={raw.file}
        data-writable={refusal === "wait" ? undefined : writable ? "true" : "false"}
        data-dirty={dirty ? "true" : "false"}
      />
    </div>
  );
}

// The open file: its text from file-raw, then the editor.
export function FileEditor({
  project,
  file,
  onHandle,
  onSaved,
  onDirty,
}: {
  project: string;
  file: string;
  onHandle: (h: EditorHandle | null) => void;
  onSaved: () => void;
  onDirty: (dirty: boolean) => void;
}) {
  const raw = useApi<RawFile>(projectPath(project, "file-raw"), { query: { file } }, [project, file]);
  return (
    <ApiView loaded={raw}>
      {(r) => <Editor key={`${r.file}:${r.hash}:${r.mtime}`} project={project} raw={r} onHandle={onHandle} onSaved={onSaved} onDirty={onDirty} onReload={raw.reload} />}
    </ApiView>
  );
}
