// "Ask the AI": the help button of the header and its panel, on every page.
// The question goes to POST /api/help/ask with the current page's id and the
// dashboard's language; the answer comes back with up to three sources,
// shown as links to their dashboard page or documentation chapter. A failed
// question shows its code's message in the page's language ("no_provider"
// with a link to the provider choice on Settings › Application). Closing the
// panel while the AI answers stops the question (the daemon ends the program
// when the request goes away).
import { useEffect, useRef, useState } from "preact/hooks";
import { api, post } from "./api";
import { currentLang, t } from "./lang";
import { routeHref, safeHref, type Route } from "./nav";
import { pageTable } from "./registry";

interface Source {
  id: string;
  title: string;
  url: string;
  route: string;
  src: string;
}

interface AskAnswer {
  ok: boolean;
  answer?: string;
  provider?: string;
  provider_label?: string;
  sections?: Source[];
  code?: string;
  error?: string;
}

interface Providers {
  provider: string;
  providers: { id: string; label: string; installed: boolean }[];
}

type State =
  | { kind: "idle" }
  | { kind: "waiting" }
  | { kind: "answer"; data: AskAnswer }
  | { kind: "failed"; code: string; message: string };

const knownCodes = ["no_provider", "provider_missing", "busy", "provider_error"];

function sourceHref(s: Source, route: Route): string | undefined {
  if (s.route) {
    const row = pageTable().find((r) => r.id === s.route);
    const global = row && (row.root === "global" || row.root === "settings");
    if (!global && !route.project) return undefined;
    return routeHref({ project: global ? "" : route.project, page: s.route });
  }
  const site = typeof window !== "undefined" && window.BRAND ? window.BRAND.url : "";
  if (s.url && site) return safeHref(site.replace(/\/+$/, "") + s.url);
  return undefined;
}

function failureText(code: string, message: string): string {
  if (code === "provider_error") return t("help.provider_error", { error: message });
  return knownCodes.includes(code) ? t(`help.${code}`) : message;
}

export function HelpAsk({ route }: { route: Route }) {
  const [open, setOpen] = useState(false);
  const [question, setQuestion] = useState("");
  const [state, setState] = useState<State>({ kind: "idle" });
  const [label, setLabel] = useState("");
  const ctrl = useRef<AbortController | null>(null);

  useEffect(() => {
    if (!open) return;
    let live = true;
    api<Providers>("/api/help/ai").then((r) => {
      if (!live || r.kind !== "ok") return;
      const row = r.data.providers.find((p) => p.id === r.data.provider);
      setLabel(row ? row.label : "");
    });
    return () => {
      live = false;
    };
  }, [open]);

  const close = () => {
    if (ctrl.current) ctrl.current.abort();
    ctrl.current = null;
    setOpen(false);
    if (state.kind === "waiting") setState({ kind: "idle" });
  };

  const ask = async () => {
    const q = question.trim();
    if (!q) return;
    const c = new AbortController();
    ctrl.current = c;
    setState({ kind: "waiting" });
    let r;
    try {
      r = await post<AskAnswer>("/api/help/ask", { question: q, page: route.page, lang: currentLang() }, { signal: c.signal });
    } catch {
      return; // closed while waiting
    }
    if (ctrl.current !== c) return;
    ctrl.current = null;
    if (r.kind === "ok" && r.data && r.data.ok) setState({ kind: "answer", data: r.data });
    else if (r.kind === "ok" && r.data) setState({ kind: "failed", code: r.data.code || "", message: r.data.error || "" });
    else if (r.kind !== "ok") setState({ kind: "failed", code: "", message: r.kind === "absent" ? t("api.absent") : r.message });
  };

  return (
    <>
      <button
        type="button"
        class="zv-help-button"
        data-action="help"
        aria-expanded={open}
        aria-controls="zv-help-panel"
        title={t("help.button")}
        onClick={() => (open ? close() : setOpen(true))}
      >
        ? <span class="zv-help-label">{t("help.button")}</span>
      </button>
      {open ? (
        <div class="zv-help-panel" id="zv-help-panel" role="dialog" aria-label={t("help.title")} data-panel="help">
          <div class="zv-help-head">
            <h2>{t("help.title")}</h2>
            <button type="button" data-action="help-close" aria-label={t("help.close")} onClick={close}>
              ✕
            </button>
          </div>
          <p class="zv-muted">{t("help.intro")}</p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              ask();
            }}
          >
            <label for="zv-help-q">{t("help.question")}</label>
            <textarea
              id="zv-help-q"
              rows={3}
              maxLength={2000}
              value={question}
              onInput={(e) => setQuestion((e.target as HTMLTextAreaElement).value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                  e.preventDefault();
                  ask();
                }
              }}
            />
            <p>
              <button type="submit" class="zv-primary" data-action="help-ask" disabled={state.kind === "waiting" || question.trim() === ""}>
                {t("help.ask")}
              </button>
            </p>
          </form>
          {state.kind === "waiting" ? (
            <p class="zv-muted" data-field="help-waiting">
              {t("help.waiting", { provider: label || "AI" })}
            </p>
          ) : null}
          {state.kind === "failed" ? (
            <div class="zv-error" data-field="help-error" data-code={state.code}>
              {failureText(state.code, state.message)}
              {state.code === "no_provider" ? (
                <>
                  {" "}
                  <a href="#/application" data-action="help-choose" onClick={() => setOpen(false)}>
                    {t("help.choose")}
                  </a>
                </>
              ) : null}
            </div>
          ) : null}
          {state.kind === "answer" ? (
            <div data-field="help-result">
              <div class="zv-help-answer" data-field="help-answer">
                {state.data.answer}
              </div>
              <p class="zv-muted">{t("help.answer_by", { provider: state.data.provider_label || state.data.provider || "" })}</p>
              {state.data.sections && state.data.sections.length ? (
                <>
                  <h3>{t("help.sources")}</h3>
                  <ul data-field="help-sources">
                    {state.data.sections.map((s) => {
                      const href = sourceHref(s, route);
                      return (
                        <li key={s.id} data-source={s.id}>
                          {href ? (
                            <a href={href} target={href.startsWith("#") ? undefined : "_blank"} rel="noopener noreferrer">
                              {s.title}
                            </a>
                          ) : (
                            <span>
                              {s.title}
                              {s.url ? <span class="zv-muted"> ({s.url})</span> : null}
                            </span>
                          )}
                        </li>
                      );
                    })}
                  </ul>
                </>
              ) : null}
            </div>
          ) : null}
        </div>
      ) : null}
    </>
  );
}
