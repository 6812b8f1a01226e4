// The one way a page talks to the daemon. Every answer becomes an ApiResult:
//   ok        the JSON (or text) of a 2xx answer;
//   absent    the route's owner is not in this build (501, or the project
//             router's plain "404 page not found");
//   error     a JSON error of a landed route: its own message;
//   session   401: the dashboard session is gone (the shell shows the
//             session page);
//   network   no answer at all (the shell shows a retry banner).
// Nothing is ever made up in place of an answer.

export type ApiResult<T> =
  | { kind: "ok"; status: number; data: T }
  | { kind: "absent"; status: number; message: string }
  | { kind: "error"; status: number; message: string; code?: string }
  | { kind: "session"; status: number; message: string }
  | { kind: "network"; status: 0; message: string };

export interface ApiOptions {
  method?: string;
  body?: unknown; // sent as JSON
  query?: Record<string, string | number | boolean | undefined>;
  as?: "json" | "text";
  signal?: AbortSignal;
}

type Listener = (kind: "session" | "network" | "ok") => void;
const listeners = new Set<Listener>();

// The shell listens for lost sessions and network failures.
export function onApiState(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function tell(kind: "session" | "network" | "ok") {
  for (const fn of [...listeners]) fn(kind);
}

// "/api/project/<id>/<sub>" with the id escaped.
export function projectPath(projectId: string, sub: string): string {
  return `/api/project/${encodeURIComponent(projectId)}/${sub}`;
}

export function withQuery(path: string, query?: ApiOptions["query"]): string {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined) q.append(k, String(v));
  const s = q.toString();
  return s ? `${path}${path.includes("?") ? "&" : "?"}${s}` : path;
}

// The message of an error answer: {"error": text}, {"error": {"message"}},
// {"message"}, or the plain text.
export function errorMessage(text: string): { message: string; code?: string } {
  try {
    const j = JSON.parse(text);
    if (j && typeof j === "object") {
      const e = (j as Record<string, unknown>).error;
      const msg = (j as Record<string, unknown>).message;
      // Refusals of project management: {"error": code, "message": text}.
      if (typeof e === "string" && e && typeof msg === "string" && msg) return { message: msg, code: e };
      if (typeof e === "string" && e) return { message: e };
      if (e && typeof e === "object") {
        const o = e as Record<string, unknown>;
        if (typeof o.message === "string")
          return { message: o.message, code: typeof o.code === "string" ? o.code : undefined };
      }
      const m = (j as Record<string, unknown>).message;
      if (typeof m === "string" && m) return { message: m };
    }
  } catch {
    // plain text
  }
  return { message: text.trim() };
}

// Classifies one answer (exported for tests).
export function classify<T>(status: number, text: string, as: "json" | "text" = "json"): ApiResult<T> {
  if (status >= 200 && status < 300) {
    if (as === "text") return { kind: "ok", status, data: text as unknown as T };
    try {
      return { kind: "ok", status, data: (text === "" ? null : JSON.parse(text)) as T };
    } catch {
      return { kind: "error", status, message: text.trim() || `HTTP ${status}` };
    }
  }
  if (status === 401) return { kind: "session", status, message: "unauthorized" };
  if (status === 501 || (status === 404 && text.trim() === "404 page not found"))
    return { kind: "absent", status, message: errorMessage(text).message };
  const e = errorMessage(text);
  return { kind: "error", status, message: e.message || `HTTP ${status}`, code: e.code };
}

export async function api<T = unknown>(path: string, opts: ApiOptions = {}): Promise<ApiResult<T>> {
  const init: RequestInit = {
    method: opts.method || (opts.body !== undefined ? "POST" : "GET"),
    credentials: "same-origin",
    cache: "no-store",
    headers: { Accept: "application/json" },
    signal: opts.signal,
  };
  if (opts.body !== undefined) {
    init.body = JSON.stringify(opts.body);
    init.headers = { ...init.headers, "Content-Type": "application/json" };
  }
  let res: Response;
  let text: string;
  try {
    res = await fetch(withQuery(path, opts.query), init);
    text = await res.text();
  } catch (err) {
    if (opts.signal && opts.signal.aborted) throw err;
    tell("network");
    return { kind: "network", status: 0, message: String((err as Error)?.message || err) };
  }
  const r = classify<T>(res.status, text, opts.as);
  tell(r.kind === "session" ? "session" : "ok");
  return r;
}

// POST helper.
export function post<T = unknown>(path: string, body: unknown = {}, opts: ApiOptions = {}): Promise<ApiResult<T>> {
  return api<T>(path, { ...opts, method: "POST", body });
}
