// The pages' side of the translation engine that lang.js installs as
// window.ZorVaneLang: t(key, vars) in the chosen language with the English
// pack behind it, and the language change.
import type { Vars } from "./langengine";

export interface LangRuntime {
  lang: string; // the code of the pack in use
  codes: string[]; // the packs this build serves
  ready: Promise<void>;
  t(key: string, vars?: Vars): string;
  has(key: string): boolean;
  setLang(code: string): Promise<{ ok: boolean; message: string }>;
  onChange(fn: (code: string) => void): () => void;
}

declare global {
  interface Window {
    ZorVaneLang?: LangRuntime;
    ZVX_PREFS?: Record<string, string>;
    BRAND?: Record<string, string>;
  }
}

function runtime(): LangRuntime | undefined {
  return typeof window === "undefined" ? undefined : window.ZorVaneLang;
}

export function t(key: string, vars?: Vars): string {
  const rt = runtime();
  return rt ? rt.t(key, vars) : key;
}

export function currentLang(): string {
  return runtime()?.lang || "en";
}

export function langCodes(): string[] {
  return runtime()?.codes || ["en"];
}

export function setLang(code: string): Promise<{ ok: boolean; message: string }> {
  const rt = runtime();
  return rt ? rt.setLang(code) : Promise.resolve({ ok: false, message: "lang.js is not loaded" });
}

export function onLangChange(fn: (code: string) => void): () => void {
  const rt = runtime();
  return rt ? rt.onChange(fn) : () => {};
}

export function langReady(): Promise<void> {
  return runtime()?.ready || Promise.resolve();
}
