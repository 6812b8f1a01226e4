// Project: facts. The project's fact cards (best match first for a search,
// else newest first) with the symbols each names and whether they are still
// found in the code (a fact none of whose symbols is found is stale), and a
// form that adds a fact with its symbols and keywords.
import { useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, CommitInput, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";
import { wordList } from "./memorydata";

interface FactWhere {
  symbol: string;
  found: boolean;
  file?: string;
  line?: number;
}

interface Fact {
  id: string;
  title: string;
  content?: string;
  src?: string;
  symbols?: string[];
  keywords?: string[];
  created_at?: string;
  author?: string;
  where?: FactWhere[];
  stale: boolean;
}

interface FactsView {
  q: string;
  count: number;
  facts: Fact[] | null;
}

function AddFact({ project, added }: { project: string; added: () => void }) {
  const [text, setText] = useState("");
  const [symbols, setSymbols] = useState("");
  const [keywords, setKeywords] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    const r = await post(projectPath(project, "fact"), { text, symbols: wordList(symbols), keywords: wordList(keywords) });
    setBusy(false);
    if (r.kind === "ok") {
      setText("");
      setSymbols("");
      setKeywords("");
      added();
    } else setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  return (
    <Section title={t("facts.add")}>
      <form class="zv-form" data-section="add-fact" onSubmit={submit}>
        <label for="zv-fact-text">{t("facts.text")}</label>
        <textarea id="zv-fact-text" rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        <label for="zv-fact-symbols">{t("facts.symbols")}</label>
        <input id="zv-fact-symbols" type="text" value={symbols} onInput={(e) => setSymbols((e.target as HTMLInputElement).value)} />
        <label for="zv-fact-keywords">{t("facts.keywords")}</label>
        <input id="zv-fact-keywords" type="text" value={keywords} onInput={(e) => setKeywords((e.target as HTMLInputElement).value)} />
        <p>
          <button type="submit" class="zv-primary" data-action="add" disabled={busy || text.trim() === ""}>
            {t("facts.save")}
          </button>
        </p>
        {error ? <ErrorBox message={error} /> : null}
      </form>
    </Section>
  );
}

function FactsPage({ project }: PageProps) {
  const [q, setQ] = useState("");
  const loaded = useApi<FactsView>(projectPath(project, "facts"), { query: { q: q || undefined } }, [project, q]);
  return (
    <div class="zv-facts">
      <PageHead title={t("facts.title")} />
      <div class="zv-form">
        <label for="zv-fact-q">{t("facts.search")}</label>
        <CommitInput id="zv-fact-q" value={q} onCommit={setQ} />
      </div>
      <Section title={t("facts.list")}>
        <ApiView loaded={loaded}>
          {(v) => {
            const rows = v.facts ?? [];
            if (rows.length === 0)
              return (
                <p class="zv-muted" data-section="facts" data-field="none">
                  {t("facts.none")}
                </p>
              );
            return (
              <table class="zv-table" data-section="facts">
                <thead>
                  <tr>
                    <th>{t("facts.fact")}</th>
                    <th>{t("facts.symbols")}</th>
                    <th>{t("facts.source")}</th>
                    <th>{t("facts.added")}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((f) => (
                    <tr key={f.id} data-fact={f.id} data-stale={f.stale ? "true" : "false"}>
                      <td data-field="text">
                        {f.content || f.title}
                        {f.stale ? <span class="zv-tag zv-warn"> {t("facts.stale")}</span> : null}
                      </td>
                      <td data-field="symbols">
                        {(f.where ?? []).length > 0
                          ? (f.where ?? []).map((w, i) => (
                              <span key={i} class={w.found ? "zv-mono" : "zv-mono zv-muted"} title={w.file ? `${w.file}:${w.line ?? ""}` : t("facts.not_found")}>
                                {i > 0 ? ", " : ""}
                                {w.symbol}
                              </span>
                            ))
                          : (f.symbols ?? []).join(", ") || "—"}
                      </td>
                      <td>{f.src || f.author || "—"}</td>
                      <td>
                        <Time value={f.created_at} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            );
          }}
        </ApiView>
      </Section>
      <AddFact project={project} added={loaded.reload} />
    </div>
  );
}

registerPage("facts", FactsPage);
