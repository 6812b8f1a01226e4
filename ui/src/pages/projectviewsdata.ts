// The pure parts of the project settings, index and logs pages: which run
// controls apply to a run, the day's savings records per hour, the database
// size rows, and the system log's categories and filter.
import type { ProgressView } from "./indexprogress";

type Obj = Record<string, unknown>;
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export type RunAction = "start" | "pause" | "resume" | "stop" | "restart";

// The controls a person may use on the run as it is now.
export function runActions(v: ProgressView | null): RunAction[] {
  if (!v || !v.active) return ["start", "restart"];
  return v.paused ? ["resume", "stop"] : ["pause", "stop"];
}

// Records of one day (GET savings: an array, or null for none) counted per
// local hour 0..23.
export function savingsByHour(answer: unknown): number[] {
  const hours = new Array<number>(24).fill(0);
  if (!Array.isArray(answer)) return hours;
  for (const r of answer) {
    const ts = r && typeof r === "object" ? str((r as Obj).timestamp) : "";
    const d = ts ? new Date(ts) : null;
    if (d && !Number.isNaN(d.getTime())) hours[d.getHours()]++;
  }
  return hours;
}

export interface DBRow {
  name: string;
  file: string;
  bytes: number;
  human: string;
  warn: boolean;
  pending: boolean;
}

export function dbRows(answer: unknown): DBRow[] {
  const list = answer && typeof answer === "object" ? (answer as Obj).dbs : undefined;
  if (!Array.isArray(list)) return [];
  return list
    .filter((d): d is Obj => !!d && typeof d === "object" && typeof (d as Obj).name === "string")
    .map((d) => ({
      name: str(d.name),
      file: str(d.file),
      bytes: num(d.bytes),
      human: str(d.human),
      warn: d.warn === true,
      pending: d.pending === true,
    }));
}

export interface LogEntry {
  time: string;
  cat: string;
  msg: string;
}

export function logEntries(answer: unknown): LogEntry[] {
  const list = answer && typeof answer === "object" ? (answer as Obj).entries : undefined;
  if (!Array.isArray(list)) return [];
  return list
    .filter((e): e is Obj => !!e && typeof e === "object")
    .map((e) => ({ time: str(e.time), cat: str(e.cat), msg: str(e.msg) }));
}

// The categories of the entries, sorted, each once.
export function logCats(entries: LogEntry[]): string[] {
  return [...new Set(entries.map((e) => e.cat).filter(Boolean))].sort();
}

// The entries of one category ("" for all), compared without regard to case.
export function filterLog(entries: LogEntry[], cat: string): LogEntry[] {
  if (!cat) return entries;
  const c = cat.toLowerCase();
  return entries.filter((e) => e.cat.toLowerCase() === c);
}
