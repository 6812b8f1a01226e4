// Numbers and times in the chosen language (Intl). Times show local, with
// the absolute time in the element's title.
import { currentLang } from "./lang";

// A formatter is costly to make (long lists draw many times a frame): one is
// kept per kind, language and options.
const formatters = new Map<string, unknown>();
function formatter<T>(kind: string, opts: object | undefined, make: (lang: string) => T): T {
  const lang = currentLang();
  const key = `${kind}|${lang}|${JSON.stringify(opts ?? {})}`;
  let f = formatters.get(key) as T | undefined;
  if (f === undefined) {
    f = make(lang);
    formatters.set(key, f);
  }
  return f;
}

export function num(n: number | undefined | null, opts?: Intl.NumberFormatOptions): string {
  if (n === undefined || n === null || Number.isNaN(n)) return "";
  return formatter("number", opts, (lang) => new Intl.NumberFormat(lang, opts)).format(n);
}

export function percent(fraction: number): string {
  return num(fraction, { style: "percent", maximumFractionDigits: 0 });
}

// Accepts an RFC 3339 text, a Date, Unix seconds (< 1e11) or milliseconds.
export function toDate(v: string | number | Date | undefined | null): Date | undefined {
  if (v === undefined || v === null || v === "") return undefined;
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? undefined : v;
  const d = typeof v === "number" ? new Date(v < 1e11 ? v * 1000 : v) : new Date(v);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

export function absoluteTime(d: Date): string {
  const opts = { dateStyle: "full", timeStyle: "long" } as const;
  return formatter("date", opts, (lang) => new Intl.DateTimeFormat(lang, opts)).format(d);
}

export function shortTime(d: Date, now = new Date()): string {
  const sameDay = d.toDateString() === now.toDateString();
  const opts: Intl.DateTimeFormatOptions = sameDay ? { timeStyle: "short" } : { dateStyle: "medium", timeStyle: "short" };
  return formatter("date", opts, (lang) => new Intl.DateTimeFormat(lang, opts)).format(d);
}

// "3 minutes ago" within a week, else the local date and time.
export function relativeTime(d: Date, now = new Date()): string {
  const s = Math.round((d.getTime() - now.getTime()) / 1000);
  const a = Math.abs(s);
  if (a >= 7 * 86400) return shortTime(d, now);
  const rtf = formatter("relative", { numeric: "auto" }, (lang) => new Intl.RelativeTimeFormat(lang, { numeric: "auto" }));
  if (a < 60) return rtf.format(s, "second");
  if (a < 3600) return rtf.format(Math.round(s / 60), "minute");
  if (a < 86400) return rtf.format(Math.round(s / 3600), "hour");
  return rtf.format(Math.round(s / 86400), "day");
}

export function duration(seconds: number): string {
  if (!(seconds >= 0)) return "";
  if (seconds < 60) return num(Math.round(seconds * 10) / 10, { style: "unit", unit: "second", unitDisplay: "short" });
  const m = Math.floor(seconds / 60);
  const s = Math.round(seconds % 60);
  if (m < 60) return `${num(m, { style: "unit", unit: "minute", unitDisplay: "short" })} ${num(s, { style: "unit", unit: "second", unitDisplay: "short" })}`;
  const h = Math.floor(m / 60);
  return `${num(h, { style: "unit", unit: "hour", unitDisplay: "short" })} ${num(m % 60, { style: "unit", unit: "minute", unitDisplay: "short" })}`;
}
