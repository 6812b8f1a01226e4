// Shared components and hooks of the pages: loading an endpoint with its
// states, polling while the page is visible, numbers, times, bars. Data is
// always rendered as text: no component here takes markup.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { api, type ApiOptions, type ApiResult } from "./api";
import { absoluteTime, num, relativeTime, toDate } from "./format";
import { t } from "./lang";

// A retry of every page's requests (the network banner's button).
const retryListeners = new Set<() => void>();
export function retryAll() {
  for (const fn of [...retryListeners]) fn();
}

// Runs `fn` on every retry; answers the function that stops it.
export function onRetryAll(fn: () => void): () => void {
  retryListeners.add(fn);
  return () => retryListeners.delete(fn);
}

function useRetry(fn: () => void) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    const l = () => ref.current();
    retryListeners.add(l);
    return () => {
      retryListeners.delete(l);
    };
  }, []);
}

export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

export interface Loaded<T> {
  result: ApiResult<T> | undefined; // undefined while the first answer is awaited
  reload: () => void;
}

// Loads `path` (null: nothing to load) and again whenever `deps` change, on a
// retry, and every `pollMs` while the page is visible (pollMs may be a
// function of the last result, 0 = no polling).
export function useApi<T>(
  path: string | null,
  opts: ApiOptions = {},
  deps: unknown[] = [],
  pollMs: number | ((r: ApiResult<T> | undefined) => number) = 0,
): Loaded<T> {
  // The answer is kept with the key it answers: while the key's own answer is
  // awaited the result is undefined, so no render shows the answer of the
  // previous path or query under the new one.
  const [held, setHeld] = useState<{ key: string; r: ApiResult<T> } | undefined>(undefined);
  const [tick, setTick] = useState(0);
  const visible = usePageVisible();
  const reload = useCallback(() => setTick((n) => n + 1), []);
  useRetry(reload);
  const key = JSON.stringify([path, opts.query, opts.method, ...deps]);
  useEffect(() => {
    if (path === null) return;
    const ctl = new AbortController();
    api<T>(path, { ...opts, signal: ctl.signal }).then(
      (r) => {
        // An answer that arrives after its request was superseded is dropped.
        if (!ctl.signal.aborted) setHeld({ key, r });
      },
      () => {},
    );
    return () => ctl.abort();
  }, [key, tick]);
  const result = held && held.key === key && path !== null ? held.r : undefined;
  const every = typeof pollMs === "function" ? pollMs(result) : pollMs;
  useEffect(() => {
    if (!every || !visible || path === null || result === undefined) return;
    const id = setTimeout(reload, every);
    return () => clearTimeout(id);
  }, [every, visible, result, path]);
  return { result, reload };
}

export function Loading() {
  return <p class="zv-muted zv-loading">{t("api.loading")}</p>;
}

export function NotAvailable() {
  return <div class="zv-absent">{t("api.absent")}</div>;
}

export function ErrorBox({ message }: { message: string }) {
  return (
    <div class="zv-error" role="alert">
      {message}
    </div>
  );
}

export function RetryBanner({ onRetry }: { onRetry: () => void }) {
  return (
    <div class="zv-banner" role="alert">
      <span>{t("api.network")}</span>
      <button type="button" onClick={onRetry}>
        {t("api.retry")}
      </button>
    </div>
  );
}

// Renders an answer: the children function for a success, else the one
// state the answer stands for.
export function ApiView<T>({
  loaded,
  children,
}: {
  loaded: Loaded<T>;
  children: (data: T) => ComponentChildren;
}) {
  const r = loaded.result;
  if (r === undefined) return <Loading />;
  switch (r.kind) {
    case "ok":
      return <>{children(r.data)}</>;
    case "absent":
      return <NotAvailable />;
    case "error":
      return <ErrorBox message={r.message} />;
    case "session":
      return <ErrorBox message={t("session.title")} />;
    case "network":
      return <RetryBanner onRetry={loaded.reload} />;
  }
}

// A local time, relative when recent, with the absolute time on hover.
export function Time({ value, relative = true }: { value: string | number | Date | undefined | null; relative?: boolean }) {
  const d = toDate(value);
  if (!d) return <span class="zv-muted">—</span>;
  const shown = relative ? relativeTime(d) : new Intl.DateTimeFormat(document.documentElement.lang || "en", { dateStyle: "medium", timeStyle: "short" }).format(d);
  return (
    <time dateTime={d.toISOString()} title={absoluteTime(d)}>
      {shown}
    </time>
  );
}

export function Num({ value, opts }: { value: number | undefined | null; opts?: Intl.NumberFormatOptions }) {
  return <span class="zv-num">{num(value, opts)}</span>;
}

// A thin bar; `fraction` from 0 to 1, undefined for a run of unknown length.
export function ProgressBar({ fraction, label, paused }: { fraction?: number; label?: string; paused?: boolean }) {
  const known = fraction !== undefined && Number.isFinite(fraction);
  const pct = known ? Math.max(0, Math.min(1, fraction as number)) * 100 : 0;
  return (
    <div
      class={`zv-progress${known ? "" : " zv-progress-unknown"}${paused ? " zv-paused" : ""}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? Math.round(pct) : undefined}
    >
      <div class="zv-progress-fill" style={{ width: known ? `${pct}%` : undefined }} />
    </div>
  );
}

export function PageHead({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <header class="zv-page-head">
      <h1>{title}</h1>
      {children ? <div class="zv-page-tools">{children}</div> : null}
    </header>
  );
}

export function Section({ title, children }: { title?: string; children: ComponentChildren }) {
  return (
    <section class="zv-section">
      {title ? <h2>{title}</h2> : null}
      {children}
    </section>
  );
}

// Copies a text to the clipboard; shows "copied" for a moment.
export function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  return (
    <button
      type="button"
      class="zv-copy"
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text);
          setDone(true);
          setTimeout(() => setDone(false), 1200);
        } catch {
          setDone(false);
        }
      }}
    >
      {done ? t("common.copied") : t("common.copy")}
    </button>
  );
}

// A text, search or number field whose text is taken when the person presses
// Enter or leaves it (`onCommit`). What they type is the field's own state, so the page
// drawing again meanwhile (a fresh answer) keeps it; a new `value` from
// outside replaces it, but the field's own first value never does.
export function CommitInput({
  value,
  onCommit,
  id,
  name,
  type = "search",
  placeholder,
  min,
  max,
}: {
  value: string;
  onCommit: (v: string) => void;
  id?: string;
  name?: string;
  type?: "search" | "text" | "number";
  placeholder?: string;
  min?: number;
  max?: number;
}) {
  const [typed, setTyped] = useState(value);
  // Effects run after the first paint: keys typed before then must survive,
  // so only a value that differs from the one last taken replaces the text.
  const taken = useRef(value);
  useEffect(() => {
    if (taken.current === value) return;
    taken.current = value;
    setTyped(value);
  }, [value]);
  return (
    <input
      id={id}
      name={name}
      type={type as "text"}
      placeholder={placeholder}
      min={min}
      max={max}
      value={typed}
      onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
      onChange={(e) => onCommit((e.currentTarget as HTMLInputElement).value)}
    />
  );
}
