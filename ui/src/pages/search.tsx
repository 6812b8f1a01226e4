// Code: search. One tab per view of the index (query, grep, context, symbol,
// read, outline, domain, flow, tree, compare, readcomp); the views are data
// (their fields and how an answer is drawn), the tab is the rest of the
// address (#/p/<id>/search/<view>). A hit opens its source read-only in the
// editor at its line.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { tn } from "./searchtext";
import { navigate } from "../core/nav";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, PageHead, Section, useApi } from "../core/ui";
import { parseCompare } from "./searchcompare";
import { WindowedList } from "./searchlist";
import { SourceView } from "./searchsource";
import { flowNode, treeSide } from "./searchtree";
import { CallTreeView } from "./searchtreeview";
import { OutlineView } from "./searchoutlineview";
import { CodeMapsOfAnswer } from "./searchcodemaps";
import { compactViews } from "./searchcompact";
import "./searchstyle";

type Obj = Record<string, unknown>;
type Open = (file: string, line: number) => void;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);

interface Field {
  name: string;
  kind?: "text" | "number" | "select";
  options?: string[];
  initial?: string;
  required?: boolean;
  wide?: boolean;
}

interface ViewDef {
  id: string;
  sub: string;
  fields: Field[];
  as?: "text";
  // The query of the request from the form's values (default: the values
  // that are not empty).
  query?: (v: Record<string, string>) => Record<string, string>;
  draw: (data: any, open: Open) => ComponentChildren;
}

// "symbol", or "file:from:to" / "file:from-to" for a range of lines.
function compareSide(prefix: string, text: string): Record<string, string> {
  const s = text.trim();
  const m = /^(.+?):(\d+)(?:[:-](\d+))?$/.exec(s);
  if (m) {
    const q: Record<string, string> = { [`${prefix}_file`]: m[1], [`${prefix}_from`]: m[2] };
    if (m[3]) q[`${prefix}_to`] = m[3];
    return q;
  }
  return { [`${prefix}_symbol`]: s };
}

function nonEmpty(v: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(v)) if (x.trim() !== "") out[k] = x.trim();
  return out;
}

function Where({ file, line, open }: { file: string; line: number; open: Open }) {
  if (!file) return <span class="zv-muted">—</span>;
  return (
    <button type="button" class="zv-link zv-mono zv-where" onClick={() => open(file, line)}>
      {line > 0 ? `${file}:${line}` : file}
    </button>
  );
}

function Count({ n, total }: { n: number; total?: number }) {
  return (
    <p class="zv-muted zv-count">
      {total !== undefined && total !== n ? tn("search.count_of", { count: n, total }) : tn("search.count", { count: n })}
    </p>
  );
}

function SymbolList({ rows, open }: { rows: Obj[]; open: Open }) {
  if (rows.length === 0) return <p class="zv-muted">{t("search.none")}</p>;
  return (
    <>
      <Count n={rows.length} />
      <WindowedList
        items={rows}
        rowHeight={28}
        label={t("search.results")}
        render={(s) => (
          <div class="zv-hit" role="listitem">
            <span class="zv-hit-name">{str(s.qualified) || str(s.name)}</span>
            <span class="zv-muted"> {str(s.kind)}</span> <Where file={str(s.file)} line={Number(s.line) || 0} open={open} />
            {s.intent ? <span class="zv-muted zv-hit-text"> {str(s.intent)}</span> : null}
          </div>
        )}
      />
    </>
  );
}

function Pre({ text }: { text: string }) {
  return <pre class="zv-pre">{text}</pre>;
}

// The compact views with the file's own line numbers in a gutter; a number
// opens the file at that line.
function CompactRead({ answer, open }: { answer: unknown; open: Open }) {
  const views = compactViews(answer);
  return (
    <div class="zv-compact-read">
      {views.map((v, i) => (
        <div class="zv-compact" data-file={v.file} key={`${v.file}:${i}`}>
          {v.head ? <div class="zv-compact-head zv-muted">{v.head}</div> : null}
          <div class="zv-compact-lines zv-mono">
            {v.rows.map((r, j) => (
              <div class="zv-compact-row" data-line={r.from || undefined} key={j}>
                {r.from > 0 && v.file ? (
                  <button type="button" class="zv-link zv-compact-n" onClick={() => open(v.file, r.from)}>
                    {r.to > r.from ? `${r.from}-${r.to}` : String(r.from)}
                  </button>
                ) : (
                  <span class="zv-compact-n">{r.from > 0 ? String(r.from) : ""}</span>
                )}
                <span class="zv-compact-text">{r.text}</span>
              </div>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}

function Note({ text }: { text: unknown }) {
  return typeof text === "string" && text ? <p class="zv-muted zv-note">{text}</p> : null;
}

function drawGrep(d: Obj, open: Open) {
  const hits = list(d.results);
  return (
    <>
      <Note text={d.note} />
      <Note text={d.stopped} />
      <Count n={hits.length} total={typeof d.total === "number" ? d.total : undefined} />
      {hits.length === 0 ? <p class="zv-muted">{t("search.none")}</p> : null}
      <WindowedList
        items={hits}
        rowHeight={28}
        label={t("search.results")}
        render={(h) => (
          <div class="zv-hit zv-grep-hit" role="listitem">
            <Where file={str(h.file)} line={Number(h.line) || 0} open={open} />{" "}
            {h.in_symbol ? (
              <span class="zv-hit-symbol" data-symbol={str(h.in_symbol)}>
                {tn("search.in_symbol", { symbol: str(h.in_symbol), kind: str(h.in_kind) })}
              </span>
            ) : (
              <span class="zv-muted">{t("search.no_symbol")}</span>
            )}{" "}
            <code class="zv-hit-text">{str(h.text)}</code>
          </div>
        )}
      />
    </>
  );
}

function drawContext(d: Obj, open: Open) {
  const calls = list(d.calls);
  const candidates = list(d.candidates);
  return (
    <>
      <p>
        <strong>{str(d.name)}</strong> <span class="zv-muted">[{str(d.kind)}]</span>{" "}
        <Where file={str(d.file)} line={Number(d.line) || 0} open={open} />
      </p>
      <Note text={d.hint} />
      <Note text={d.warning} />
      {typeof d.source === "string" ? <Pre text={d.source} /> : null}
      {calls.length > 0 ? (
        <>
          <h3>{t("search.calls")}</h3>
          <SymbolList rows={calls} open={open} />
        </>
      ) : null}
      {candidates.length > 0 ? (
        <>
          <h3>{t("search.candidates")}</h3>
          <SymbolList rows={candidates} open={open} />
        </>
      ) : null}
    </>
  );
}

function drawSymbol(d: Obj, open: Open) {
  const join = (v: unknown) => (Array.isArray(v) ? v.map(str).join(", ") : str(v));
  const rows: Array<[string, ComponentChildren]> = [
    ["name", str(d.name)],
    ["kind", str(d.kind)],
    ["file", <Where file={str(d.file)} line={Number(d.line) || 0} open={open} />],
    ["domain", str(d.domain)],
    ["intent", str(d.intent)],
    ["params", join(d.params)],
    ["calls", join(d.calls)],
    ["methods", join(d.methods)],
  ];
  return (
    <dl class="zv-kv">
      {rows.map(([k, v]) => (
        <>
          <dt>{t(`search.k_${k}`)}</dt>
          <dd>{v === "" ? <span class="zv-muted">—</span> : v}</dd>
        </>
      ))}
    </dl>
  );
}

function drawRead(d: Obj, open: Open) {
  return (
    <>
      <p class="zv-muted">
        {tn("search.lines", { from: Number(d.from) || 0, to: Number(d.to) || 0, total: Number(d.total_lines) || 0 })}{" "}
        <button type="button" onClick={() => open(str(d.file), Number(d.from) || 1)}>
          {t("search.open")}
        </button>
      </p>
      <Pre text={str(d.text)} />
    </>
  );
}

function drawOutline(d: Obj, open: Open) {
  const rows = list(d.symbols);
  return (
    <>
      <Count n={rows.length} total={typeof d.count === "number" ? d.count : undefined} />
      <Note text={d.warning} />
      <OutlineView symbols={rows} file={str(d.file)} onOpen={open} />
    </>
  );
}

function drawFlow(d: Obj, open: Open) {
  const root = flowNode(d.root);
  const truncated = isObj(d.root) && d.root.truncated === true;
  const cut = str(d.text)
    .split("\n")
    .find((l) => l.startsWith("…"));
  return (
    <div class="zv-flow">
      <CallTreeView roots={[root]} truncated={truncated} truncatedText={cut} onOpen={open} label={t("search.v_flow")} />
    </div>
  );
}

function drawTree(d: Obj, open: Open) {
  const sym = isObj(d.symbol) ? d.symbol : {};
  const rootName = str(sym.name);
  const callers = treeSide(d.callers, rootName);
  const callees = treeSide(d.callees, rootName);
  return (
    <div class="zv-calltree">
      <p>
        <strong>{rootName}</strong> <Where file={str(sym.file)} line={Number(sym.line) || 0} open={open} />
      </p>
      <div class="zv-columns">
        <div data-side="callers">
          <h3>{t("search.callers")}</h3>
          {callers.length ? <CallTreeView roots={callers} onOpen={open} label={t("search.callers")} /> : <p class="zv-muted">{t("search.none")}</p>}
        </div>
        <div data-side="callees">
          <h3>{t("search.callees")}</h3>
          {callees.length ? <CallTreeView roots={callees} onOpen={open} label={t("search.callees")} /> : <p class="zv-muted">{t("search.none")}</p>}
        </div>
      </div>
      {d.truncated === true ? (
        <p class="zv-tree-truncated" data-mark="truncated">
          {t("search.truncated")}
        </p>
      ) : null}
    </div>
  );
}

function drawCompare(d: Obj) {
  const text = str(d.result);
  const v = parseCompare(text);
  if (v.error) return <Pre text={v.error} />;
  const side = (name: "a" | "b") => {
    const s = v[name];
    return (
      <div class="zv-compare-side" data-side={name}>
        <h3>{t(`search.side_${name}`)}</h3>
        <p class="zv-mono">{s.label}</p>
        <p class="zv-muted">{tn("search.items", { count: s.count })}</p>
        {s.only.length > 0 ? (
          <>
            <h4>{tn("search.only_here", { count: s.only.length })}</h4>
            <ul class="zv-compare-items">
              {s.only.map((it) => (
                <li>
                  <code>{it.item}</code> <span class="zv-muted">{tn("search.at_line", { line: it.line })}</span>
                </li>
              ))}
            </ul>
          </>
        ) : null}
      </div>
    );
  };
  return (
    <div class="zv-compare">
      <p class={`zv-verdict zv-verdict-${v.verdict}`} data-verdict={v.verdict}>
        <strong>{t(`search.verdict_${v.verdict}`)}</strong> <span class="zv-muted">{v.verdictText}</span>
      </p>
      <div class="zv-columns">
        {side("a")}
        {side("b")}
      </div>
      <p class="zv-muted">{tn("search.shared", { count: v.shared })}</p>
    </div>
  );
}

const views: ViewDef[] = [
  {
    id: "query",
    sub: "query",
    fields: [{ name: "q", required: true, wide: true }],
    draw: (d, o) => (
      <>
        <CodeMapsOfAnswer data={d} open={o} />
        <SymbolList rows={list(d?.symbols)} open={o} />
      </>
    ),
  },
  {
    id: "grep",
    sub: "grep",
    fields: [
      { name: "q", required: true, wide: true },
      { name: "re", kind: "select", options: ["", "1", "0"] },
      { name: "glob" },
    ],
    draw: (d, o) => (
      <>
        <CodeMapsOfAnswer data={d} open={o} />
        {drawGrep(isObj(d) ? d : {}, o)}
      </>
    ),
  },
  { id: "context", sub: "context", fields: [{ name: "name", required: true }], draw: (d, o) => drawContext(isObj(d) ? d : {}, o) },
  { id: "symbol", sub: "symbol", fields: [{ name: "name", required: true }], draw: (d, o) => drawSymbol(isObj(d) ? d : {}, o) },
  {
    id: "read",
    sub: "read",
    fields: [{ name: "file", required: true, wide: true }, { name: "from", kind: "number", initial: "1" }, { name: "to", kind: "number", initial: "80" }],
    draw: (d, o) => drawRead(isObj(d) ? d : {}, o),
  },
  { id: "outline", sub: "outline", fields: [{ name: "file", required: true, wide: true }], draw: (d, o) => drawOutline(isObj(d) ? d : {}, o) },
  { id: "domain", sub: "domain", fields: [{ name: "d", required: true }], draw: (d, o) => <SymbolList rows={list(d?.symbols)} open={o} /> },
  {
    id: "flow",
    sub: "flow",
    fields: [{ name: "name", required: true }, { name: "depth", kind: "number", initial: "4" }],
    draw: (d, o) => drawFlow(isObj(d) ? d : {}, o),
  },
  {
    id: "tree",
    sub: "tree",
    fields: [{ name: "name", required: true }, { name: "up", kind: "number", initial: "2" }, { name: "down", kind: "number", initial: "2" }],
    draw: (d, o) => drawTree(isObj(d) ? d : {}, o),
  },
  {
    id: "compare",
    sub: "compare",
    fields: [{ name: "a", required: true }, { name: "b", required: true }, { name: "pattern" }],
    query: (v) => ({ ...compareSide("a", v.a || ""), ...compareSide("b", v.b || ""), ...nonEmpty({ pattern: v.pattern || "" }) }),
    draw: (d) => drawCompare(isObj(d) ? d : {}),
  },
  {
    id: "readcomp",
    sub: "readcomp",
    fields: [{ name: "file", required: true, wide: true }],
    as: "text",
    // Several files separated by commas are one request.
    query: (v) => ((v.file || "").includes(",") ? { files: (v.file || "").replace(/\s+/g, "") } : nonEmpty({ file: v.file || "" })),
    draw: (d, o) => <CompactRead answer={d} open={o} />,
  },
];

function initialValues(def: ViewDef): Record<string, string> {
  const v: Record<string, string> = {};
  for (const f of def.fields) v[f.name] = f.initial || "";
  return v;
}

function ViewPane({ def, project, open }: { def: ViewDef; project: string; open: Open }) {
  const [values, setValues] = useState<Record<string, string>>(initialValues(def));
  const [asked, setAsked] = useState<Record<string, string> | null>(null);
  const loaded = useApi<unknown>(asked ? projectPath(project, def.sub) : null, { query: asked || undefined, as: def.as }, [project]);
  const ready = def.fields.every((f) => !f.required || (values[f.name] || "").trim() !== "");
  return (
    <div class="zv-view" data-view={def.id}>
      <form
        class="zv-search-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (ready) setAsked(def.query ? def.query(values) : nonEmpty(values));
        }}
      >
        {def.fields.map((f) => (
          <label class={f.wide ? "zv-wide" : undefined} key={f.name}>
            <span>{t(`search.f_${def.id}_${f.name}`)}</span>
            {f.kind === "select" ? (
              <select name={f.name} value={values[f.name]} onChange={(e) => setValues({ ...values, [f.name]: (e.currentTarget as HTMLSelectElement).value })}>
                {(f.options || []).map((o) => (
                  <option value={o}>{t(`search.o_${def.id}_${f.name}_${o || "auto"}`)}</option>
                ))}
              </select>
            ) : (
              <input
                name={f.name}
                type="text"
                inputMode={f.kind === "number" ? "numeric" : undefined}
                value={values[f.name]}
                spellcheck={false}
                onInput={(e) => setValues({ ...values, [f.name]: (e.currentTarget as HTMLInputElement).value })}
              />
            )}
          </label>
        ))}
        <button type="submit" class="zv-primary" disabled={!ready}>
          {t("search.run")}
        </button>
      </form>
      {asked ? (
        <div class="zv-answer">
          <ApiView loaded={loaded}>{(data) => def.draw(data, open)}</ApiView>
        </div>
      ) : (
        <p class="zv-muted">{t(`search.h_${def.id}`)}</p>
      )}
    </div>
  );
}

function SearchPage({ project, rest }: PageProps) {
  const viewId = rest.split("/")[0] || "query";
  const def = views.find((v) => v.id === viewId) || views[0];
  const [source, setSource] = useState<{ file: string; line: number; n: number } | null>(null);
  const open: Open = (file, line) => setSource((s) => ({ file, line, n: (s?.n || 0) + 1 }));
  return (
    <div class="zv-search">
      <PageHead title={t("search.title")} />
      <nav class="zv-tabs" aria-label={t("search.views")}>
        {views.map((v) => (
          <button
            type="button"
            key={v.id}
            data-view={v.id}
            aria-pressed={v.id === def.id}
            onClick={() => navigate({ project, page: "search", rest: v.id })}
          >
            {t(`search.v_${v.id}`)}
          </button>
        ))}
      </nav>
      <Section>
        <ViewPane key={`${project}/${def.id}`} def={def} project={project} open={open} />
      </Section>
      {source ? (
        <SourceView key={`${source.file}:${source.line}:${source.n}`} project={project} file={source.file} line={source.line} onClose={() => setSource(null)} />
      ) : null}
    </div>
  );
}

registerPage("search", SearchPage);
