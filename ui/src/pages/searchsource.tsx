// A project file opened read-only in Monaco at one line: the text comes from
// the read route (unnumbered, page by page), the editor from core/monaco.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, projectPath } from "../core/api";
import { loadMonaco, monacoTheme, type MonacoApi } from "../core/monaco";
import { t } from "../core/lang";
import { tn } from "./searchtext";
import { ErrorBox, Loading, NotAvailable, RetryBanner } from "../core/ui";

// Lines asked per read request, and the most lines opened.
const kPage = 400;
const kMaxLines = 40000;

interface ReadAnswer {
  text?: string;
  next?: number;
  total_lines?: number;
}

type Loaded =
  | { kind: "wait" }
  | { kind: "ok"; text: string; cut: boolean }
  | { kind: "absent" }
  | { kind: "network" }
  | { kind: "error"; message: string };

async function readWhole(project: string, file: string, signal: AbortSignal): Promise<Loaded> {
  let from = 1;
  let text = "";
  for (;;) {
    const r = await api<ReadAnswer>(projectPath(project, "read"), {
      query: { file, from, to: from + kPage - 1, numbers: 0 },
      signal,
    });
    if (r.kind === "absent") return { kind: "absent" };
    if (r.kind === "network") return { kind: "network" };
    if (r.kind !== "ok") return { kind: "error", message: r.message };
    text += typeof r.data?.text === "string" ? r.data.text : "";
    const next = r.data?.next;
    if (typeof next !== "number" || next <= from) return { kind: "ok", text, cut: false };
    if (next > kMaxLines) return { kind: "ok", text, cut: true };
    from = next;
  }
}

export function languageOf(monaco: MonacoApi, file: string): string | undefined {
  const dot = file.lastIndexOf(".");
  if (dot < 0) return undefined;
  const ext = file.slice(dot).toLowerCase();
  for (const l of monaco.languages.getLanguages() as Array<{ id: string; extensions?: string[] }>)
    if (l.extensions && l.extensions.includes(ext)) return l.id;
  return undefined;
}

export function SourceView({ project, file, line, onClose }: { project: string; file: string; line: number; onClose: () => void }) {
  const [state, setState] = useState<Loaded>({ kind: "wait" });
  const [editorError, setEditorError] = useState("");
  const [tick, setTick] = useState(0);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const ctl = new AbortController();
    setState({ kind: "wait" });
    readWhole(project, file, ctl.signal).then(setState, () => {});
    return () => ctl.abort();
  }, [project, file, tick]);

  useEffect(() => {
    if (state.kind !== "ok" || !box.current) return;
    let disposed = false;
    let editor: any;
    let model: any;
    loadMonaco().then(
      (monaco) => {
        if (disposed || !box.current) return;
        model = monaco.editor.createModel(state.text, languageOf(monaco, file));
        editor = monaco.editor.create(box.current, {
          model,
          readOnly: true,
          domReadOnly: true,
          automaticLayout: true,
          minimap: { enabled: false },
          scrollBeyondLastLine: false,
          theme: monacoTheme(),
        });
        const ln = Math.max(1, Math.min(line || 1, model.getLineCount()));
        editor.setSelection({ startLineNumber: ln, startColumn: 1, endLineNumber: ln, endColumn: model.getLineMaxColumn(ln) });
        editor.revealLineInCenter(ln);
        box.current.dataset.line = String(ln);
      },
      (e) => setEditorError(String((e as Error)?.message || e)),
    );
    return () => {
      disposed = true;
      if (editor) editor.dispose();
      if (model) model.dispose();
    };
  }, [state, line]);

  return (
    <section class="zv-section zv-source" data-file={file}>
      <header class="zv-source-head">
        <strong class="zv-mono">{line > 0 ? `${file}:${line}` : file}</strong>
        <span class="zv-muted">{t("search.readonly")}</span>
        <span class="zv-spacer" />
        <button type="button" onClick={onClose}>
          {t("search.close")}
        </button>
      </header>
      {state.kind === "wait" ? <Loading /> : null}
      {state.kind === "absent" ? <NotAvailable /> : null}
      {state.kind === "network" ? <RetryBanner onRetry={() => setTick((n) => n + 1)} /> : null}
      {state.kind === "error" ? <ErrorBox message={state.message} /> : null}
      {state.kind === "ok" && state.cut ? <p class="zv-muted">{tn("search.cut", { lines: kMaxLines })}</p> : null}
      {editorError ? <ErrorBox message={editorError} /> : null}
      {state.kind === "ok" ? <div class="zv-editor" ref={box} data-readonly="true" /> : null}
    </section>
  );
}
