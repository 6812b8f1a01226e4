// The index run of a project as the page draws it, read from the progress
// answer (GET /api/project/{id}/progress), and the polling rule: once a
// second while a run is active and the page is visible, never otherwise.

export interface LastRun {
  files: number;
  symbols: number;
  durationS: number;
}

export interface ProgressView {
  active: boolean;
  paused: boolean;
  phase: string;
  current: number;
  total: number;
  // 0..1, or null while the total is not known yet.
  fraction: number | null;
  file: string;
  // Seconds left, or null when the run does not know yet (eta_s below 0).
  etaS: number | null;
  message: string;
  // While a run is active: the files and symbols the index holds so far.
  counted: { files: number; symbols: number } | null;
  // The finished run's line on source folders the default excludes left out.
  leftOut: string;
  last: LastRun | null;
  started: string;
  ended: string;
}

type Obj = Record<string, unknown>;
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function progressView(answer: unknown): ProgressView {
  const o: Obj = typeof answer === "object" && answer !== null ? (answer as Obj) : {};
  const current = Math.max(0, num(o.current));
  const total = Math.max(0, num(o.total));
  const active = o.running === true;
  const eta = typeof o.eta_s === "number" && o.eta_s >= 0 ? o.eta_s : null;
  const hasLast = typeof o.files === "number" && typeof o.symbols === "number";
  return {
    active,
    paused: o.paused === true,
    phase: str(o.phase),
    current,
    total,
    fraction: total > 0 ? Math.min(1, current / total) : null,
    file: str(o.file),
    etaS: active ? eta : null,
    message: str(o.message),
    counted: active && typeof o.files_so_far === "number" ? { files: num(o.files_so_far), symbols: num(o.symbols_so_far) } : null,
    leftOut: active ? "" : str(o.left_out),
    last: hasLast ? { files: num(o.files), symbols: num(o.symbols), durationS: num(o.duration_s) } : null,
    started: str(o.started),
    ended: str(o.ended),
  };
}

export const kPollMs = 1000;

// The delay before the next progress request, or null for none.
export function nextPoll(view: ProgressView | null, visible: boolean): number | null {
  return view !== null && view.active && visible ? kPollMs : null;
}
