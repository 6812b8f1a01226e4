// The person's UI preferences. The daemon keeps them (zorvane.prefs.json) and
// writes them into the page as window.ZVX_PREFS; the browser keeps a cache in
// local storage that is read only for keys the daemon did not write. A change
// goes out as a POST /api/ui-prefs patch (an empty value forgets the key), and
// once per page load the cached values of keys the daemon lacks are sent.
import { post } from "./api";

export type Theme = "system" | "light" | "dark";
export type Side = "left" | "right";
export type Layout = "linked" | "split" | "header";

// Preference key → local storage key.
export function cacheKeyOf(key: string): string {
  if (key === "theme") return "zvx_theme";
  if (key === "side") return "zvx_sidebar_side";
  if (key === "projects") return "zvx_sidebar_projects";
  if (key === "lang") return "zvx_ui_lang";
  if (key.startsWith("pins:")) return "zvx_pins_" + key.slice(5);
  return "";
}

function cacheGet(key: string): string {
  try {
    return localStorage.getItem(cacheKeyOf(key)) || "";
  } catch {
    return "";
  }
}

function cacheSet(key: string, value: string) {
  const k = cacheKeyOf(key);
  if (!k) return;
  try {
    if (value) localStorage.setItem(k, value);
    else localStorage.removeItem(k);
  } catch {
    // storage off: the daemon still keeps the value
  }
}

function cachedEntries(): Record<string, string> {
  const out: Record<string, string> = {};
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i) || "";
      const v = localStorage.getItem(k) || "";
      if (!v) continue;
      if (k === "zvx_theme") out.theme = v;
      else if (k === "zvx_sidebar_side") out.side = v;
      else if (k === "zvx_sidebar_projects") out.projects = v;
      else if (k === "zvx_ui_lang") out.lang = v;
      else if (k.startsWith("zvx_pins_")) out["pins:" + k.slice(9)] = v;
    }
  } catch {
    // no storage
  }
  return out;
}

const injected: Record<string, string> =
  typeof window !== "undefined" && window.ZVX_PREFS && typeof window.ZVX_PREFS === "object"
    ? { ...window.ZVX_PREFS }
    : {};
const values: Record<string, string> = { ...injected };
const listeners = new Set<(key: string) => void>();

export function pref(key: string): string {
  if (key in values) return values[key];
  return cacheGet(key);
}

export function onPrefChange(fn: (key: string) => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Sets (or, with "", forgets) preferences; answers the daemon's refusal text
// when it refused the patch.
export async function setPrefs(patch: Record<string, string>): Promise<string> {
  for (const [k, v] of Object.entries(patch)) {
    if (v) values[k] = v;
    else delete values[k];
    cacheSet(k, v);
  }
  applyToPage();
  for (const k of Object.keys(patch)) for (const fn of [...listeners]) fn(k);
  const r = await post<Record<string, string>>("/api/ui-prefs", patch);
  return r.kind === "ok" ? "" : r.message;
}

export function setPref(key: string, value: string): Promise<string> {
  return setPrefs({ [key]: value });
}

let synced = false;
// Once per page load: send the cached values of keys the daemon lacks.
export async function syncCacheOnce(): Promise<void> {
  if (synced) return;
  synced = true;
  const patch: Record<string, string> = {};
  for (const [k, v] of Object.entries(cachedEntries())) if (!(k in injected)) patch[k] = v;
  for (const [k, v] of Object.entries(injected)) cacheSet(k, v);
  if (Object.keys(patch).length === 0) return;
  await post("/api/ui-prefs", patch);
}

export function themePref(): Theme {
  const v = pref("theme");
  return v === "light" || v === "dark" ? v : "system";
}

export function darkScheme(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

// "light" or "dark": the theme the page shows.
export function shownTheme(theme: Theme = themePref()): "light" | "dark" {
  if (theme === "system") return darkScheme() ? "dark" : "light";
  return theme;
}

export function sidePref(): Side {
  return pref("side") === "right" ? "right" : "left";
}

export function layoutPref(): Layout {
  const v = pref("projects");
  return v === "split" || v === "header" ? v : "linked";
}

// The same attributes the first script of the page sets before first paint.
export function applyToPage() {
  const root = document.documentElement;
  root.setAttribute("data-theme", shownTheme());
  root.setAttribute("data-theme-pref", themePref());
  root.setAttribute("data-side", sidePref());
  root.setAttribute("data-projects", layoutPref());
}

if (typeof window !== "undefined" && typeof matchMedia === "function") {
  matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", () => {
    if (themePref() !== "system") return;
    applyToPage();
    for (const fn of [...listeners]) fn("theme");
  });
}
