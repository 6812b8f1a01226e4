// Code: search. The code maps of a search answer: the "$key" references the
// search named ("codemap": each map's label, files, symbols and, per file,
// what the search found there) and the maps the query is about
// ("codemap_hits"). Nothing is drawn when the answer has neither.
import { t } from "../core/lang";

type Obj = Record<string, unknown>;
type Open = (file: string, line: number) => void;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.map(str).filter((s) => s !== "") : []);

function Files({ files, open }: { files: string[]; open: Open }) {
  if (files.length === 0) return null;
  return (
    <span class="zv-codemap-files">
      {files.map((f) => (
        <button type="button" class="zv-link zv-mono zv-where" onClick={() => open(f, 1)}>
          {f}
        </button>
      ))}
    </span>
  );
}

function Expansion({ e, open }: { e: Obj; open: Open }) {
  const where = list(e.where);
  const missing = where.length > 0 && !where.some((w) => w.found === true);
  const context = list(e.context).filter((c) => list(c.symbols).length > 0);
  return (
    <li class="zv-codemap" data-ref={str(e.ref)}>
      <code class="zv-codemap-key">{str(e.ref)}</code> <span class="zv-codemap-label">{str(e.label)}</span>{" "}
      <Files files={strs(e.files)} open={open} />
      {strs(e.symbols).length > 0 ? <span class="zv-muted zv-codemap-symbols"> {strs(e.symbols).join(", ")}</span> : null}
      {missing ? <span class="zv-codemap-missing"> {t("search.codemap_missing")}</span> : null}
      {context.length > 0 ? (
        <div class="zv-codemap-context">
          <span class="zv-muted">{t("search.codemap_context")}</span>
          <ul>
            {context.map((c) =>
              list(c.symbols).map((s) => (
                <li>
                  <button type="button" class="zv-link zv-mono zv-where" onClick={() => open(str(c.file), Number(s.line) || 1)}>
                    {`${str(c.file)}:${str(s.line)}`}
                  </button>{" "}
                  <span class="zv-hit-name">{str(s.name)}</span> <span class="zv-muted">{str(s.kind)}</span>
                </li>
              )),
            )}
          </ul>
        </div>
      ) : null}
    </li>
  );
}

export function CodeMapsOfAnswer({ data, open }: { data: unknown; open: Open }) {
  if (!isObj(data)) return null;
  const refs = list(data.codemap);
  const hits = list(data.codemap_hits);
  if (refs.length === 0 && hits.length === 0) return null;
  return (
    <div class="zv-codemaps">
      {refs.length > 0 ? (
        <section data-codemaps="refs">
          <h3>{t("search.codemap_refs")}</h3>
          <ul>
            {refs.map((e) => (
              <Expansion e={e} open={open} />
            ))}
          </ul>
        </section>
      ) : null}
      {hits.length > 0 ? (
        <section data-codemaps="hits">
          <h3>{t("search.codemap_hits")}</h3>
          <ul>
            {hits.map((h) => (
              <li class="zv-codemap" data-ref={str(h.key)}>
                <code class="zv-codemap-key">{str(h.key)}</code> <span class="zv-codemap-label">{str(h.label)}</span>{" "}
                <Files files={strs(h.files)} open={open} />
                {strs(h.symbols).length > 0 ? <span class="zv-muted zv-codemap-symbols"> {strs(h.symbols).join(", ")}</span> : null}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}
