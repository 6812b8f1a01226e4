// The time-line geometry of the overview chart: where a span lies on a row
// of a given width over the window, in percent, clipped to the window; and
// the window's query from a first day and a number of days.

export interface Span {
  left: number; // percent of the row from the window's start
  width: number; // percent of the row
}

// The span [from, to) over the window [start, end), clipped; null when it
// lies outside or a time does not read.
export function spanOf(from: string, to: string, start: string, end: string): Span | null {
  const a = Date.parse(from);
  const b = Date.parse(to || from);
  const s = Date.parse(start);
  const e = Date.parse(end);
  if ([a, b, s, e].some((x) => Number.isNaN(x)) || e <= s) return null;
  const lo = Math.max(a, s);
  const hi = Math.min(b, e);
  if (hi < lo || a >= e || b < s) return null;
  const left = ((lo - s) * 100) / (e - s);
  const width = Math.max(((hi - lo) * 100) / (e - s), 0.2);
  return { left: Math.min(left, 100), width: Math.min(width, 100 - Math.min(left, 100)) };
}

// A mark at one instant: its left edge in percent, null outside the window.
export function markAt(at: string, start: string, end: string): number | null {
  const t = Date.parse(at);
  const s = Date.parse(start);
  const e = Date.parse(end);
  if ([t, s, e].some((x) => Number.isNaN(x)) || e <= s || t < s || t >= e) return null;
  return ((t - s) * 100) / (e - s);
}

// The last day of a window of n days (1 to 8) that starts on day
// ("YYYY-MM-DD"), by the calendar.
export function lastDay(day: string, n: number): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return day;
  const days = Math.min(Math.max(Math.trunc(n) || 1, 1), 8);
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + days - 1));
  const p = (x: number) => String(x).padStart(2, "0");
  return `${d.getUTCFullYear()}-${p(d.getUTCMonth() + 1)}-${p(d.getUTCDate())}`;
}

// The hour ticks of the window: one per hour for a day, one per day beyond.
export function ticks(start: string, end: string): { left: number; label: string }[] {
  const s = Date.parse(start);
  const e = Date.parse(end);
  if (Number.isNaN(s) || Number.isNaN(e) || e <= s) return [];
  const out: { left: number; label: string }[] = [];
  const long = e - s > 26 * 3600e3;
  const step = long ? 24 * 3600e3 : 3 * 3600e3;
  for (let t = s; t < e; t += step) {
    const d = new Date(t);
    const label = long ? `${d.getMonth() + 1}/${d.getDate()}` : `${String(d.getHours()).padStart(2, "0")}:00`;
    out.push({ left: ((t - s) * 100) / (e - s), label });
  }
  return out;
}
