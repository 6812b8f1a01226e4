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

// The axis ticks of the window, at most six, on whole steps of local time
// (minutes, hours or days, whichever fits).
export function ticks(start: string, end: string): { left: number; label: string }[] {
  const s = Date.parse(start);
  const e = Date.parse(end);
  if (Number.isNaN(s) || Number.isNaN(e) || e <= s) return [];
  const min = 60e3;
  const steps = [1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440, 2880].map((m) => m * min);
  const step = steps.find((x) => (e - s) / x <= 6) || 2880 * min;
  const out: { left: number; label: string }[] = [];
  const p = (n: number) => String(n).padStart(2, "0");
  // The first whole step at or after the start, in local time.
  const off = new Date(s).getTimezoneOffset() * min;
  let t = Math.ceil((s - off) / step) * step + off;
  if (step >= 1440 * min) t = new Date(new Date(s).setHours(0, 0, 0, 0)).getTime();
  if (t < s) t += step;
  for (; t < e; t += step) {
    const d = new Date(t);
    const label = step >= 1440 * min ? `${d.getMonth() + 1}/${d.getDate()}` : `${p(d.getHours())}:${p(d.getMinutes())}`;
    out.push({ left: ((t - s) * 100) / (e - s), label });
  }
  return out;
}
