// lang.js: the translation engine. It picks the dashboard's language, loads
// its pack (lang/<code>.js, which defines window.ZorVaneLang_<code>) and
// installs window.ZorVaneLang. The choice, each step only when a pack exists:
// the language the daemon wrote into the page (window.ZVX_PREFS.lang), else
// the browser's cached choice when nothing was written; else the daemon's UI
// language (GET /api/ui-langs for the packs served, GET /api/ui-lang); else
// the browser's languages; else English. A change goes out as POST
// /api/ui-lang and is cached in local storage ("zvx_ui_lang").
import type { LangRuntime } from "./core/lang";
import { packFor, translate, lookup, type Pack, type Vars } from "./core/langengine";

declare const __ZV_PACKS__: string[];
const built: string[] = __ZV_PACKS__;
const cacheKey = "zvx_ui_lang";

type W = Window & Record<string, unknown>;
const w = window as unknown as W;

function pack(code: string): Pack | undefined {
  const p = w[`ZorVaneLang_${code}`];
  return p && typeof p === "object" ? (p as Pack) : undefined;
}

function loadPack(code: string): Promise<boolean> {
  if (pack(code)) return Promise.resolve(true);
  if (code === "en" && document.readyState === "loading") {
    // The page loads lang/en.js itself, right after this script.
    return new Promise((resolve) =>
      document.addEventListener("DOMContentLoaded", () => resolve(pack("en") ? true : loadPack("en"))),
    );
  }
  return new Promise((resolve) => {
    const s = document.createElement("script");
    s.src = `lang/${code}.js`;
    s.onload = () => resolve(!!pack(code));
    s.onerror = () => resolve(false);
    document.head.appendChild(s);
  });
}

async function getJSON(path: string): Promise<unknown> {
  try {
    const r = await fetch(path, { credentials: "same-origin", cache: "no-store" });
    return r.ok ? await r.json() : undefined;
  } catch {
    return undefined;
  }
}

function cached(): string {
  try {
    return localStorage.getItem(cacheKey) || "";
  } catch {
    return "";
  }
}

const listeners = new Set<(code: string) => void>();

const rt: LangRuntime = {
  lang: "en",
  codes: [...built],
  ready: Promise.resolve(),
  t(key: string, vars?: Vars) {
    return translate(pack(rt.lang), pack("en"), key, vars);
  },
  has(key: string) {
    return lookup(pack(rt.lang), key) !== undefined || lookup(pack("en"), key) !== undefined;
  },
  async setLang(code: string) {
    const c = packFor(code, rt.codes);
    if (!c) return { ok: false, message: `no language pack for ${code}` };
    if (!(await loadPack(c))) return { ok: false, message: `lang/${c}.js did not load` };
    use(c);
    try {
      localStorage.setItem(cacheKey, c);
    } catch {
      // private mode: the daemon keeps the choice
    }
    try {
      const r = await fetch("/api/ui-lang", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ lang: c }),
      });
      if (!r.ok) {
        let message = `HTTP ${r.status}`;
        try {
          const j = await r.json();
          if (j && typeof j.error === "string") message = j.error;
        } catch {
          // not JSON
        }
        return { ok: false, message };
      }
    } catch (err) {
      return { ok: false, message: String((err as Error)?.message || err) };
    }
    return { ok: true, message: "" };
  },
  onChange(fn) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },
};

function use(code: string) {
  const changed = rt.lang !== code;
  rt.lang = code;
  document.documentElement.lang = code;
  if (changed) for (const fn of [...listeners]) fn(code);
}

async function choose(): Promise<void> {
  const injected = (w.ZVX_PREFS as Record<string, string> | undefined)?.lang;
  let code = packFor(injected || cached(), rt.codes);
  if (!code) {
    const served = (await getJSON("/api/ui-langs")) as { langs?: unknown } | undefined;
    if (served && Array.isArray(served.langs)) {
      const have = served.langs.filter((c): c is string => typeof c === "string");
      rt.codes = built.filter((c) => have.includes(c));
      if (!rt.codes.includes("en")) rt.codes.unshift("en");
    }
    const daemon = (await getJSON("/api/ui-lang")) as { lang?: unknown } | undefined;
    code = packFor(typeof daemon?.lang === "string" ? daemon.lang : "", rt.codes);
  }
  if (!code) {
    for (const tag of navigator.languages || [navigator.language]) {
      code = packFor(tag, rt.codes);
      if (code) break;
    }
  }
  if (!code || !(await loadPack(code))) code = "en";
  use(code);
}

rt.ready = choose();
w.ZorVaneLang = rt;
