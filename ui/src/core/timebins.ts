// Binning of timeline events on a time axis: fixed steps of an hour, a day or
// a week in local time (a day starts at local midnight, a week on Monday), or
// a custom step in milliseconds from the range's start. Each bin counts its
// events per kind, so the strip can stack them.

export type Step = "hour" | "day" | "week" | number;

export interface Bin {
  start: number; // ms since the epoch, inclusive
  end: number; // exclusive
  total: number;
  kinds: Record<string, number>;
}

// The start of the bin holding `t`.
export function binStart(t: number, step: Step, origin = 0): number {
  if (typeof step === "number") {
    if (!(step > 0)) throw new Error("a custom step must be positive");
    return origin + Math.floor((t - origin) / step) * step;
  }
  const d = new Date(t);
  if (step === "hour") {
    d.setMinutes(0, 0, 0);
  } else {
    d.setHours(0, 0, 0, 0);
    if (step === "week") d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  }
  return d.getTime();
}

export function nextStart(start: number, step: Step): number {
  if (typeof step === "number") return start + step;
  const d = new Date(start);
  if (step === "hour") d.setHours(d.getHours() + 1);
  else d.setDate(d.getDate() + (step === "week" ? 7 : 1));
  return d.getTime();
}

// Bins covering [from, to): every bin of the range is present, empty ones
// included, in time order; events outside the range are left out.
export function binEvents(
  events: readonly { time: number; kind: string }[],
  from: number,
  to: number,
  step: Step,
): Bin[] {
  const bins: Bin[] = [];
  if (!(to > from)) return bins;
  const index = new Map<number, Bin>();
  for (let s = binStart(from, step, from); s < to; s = nextStart(s, step)) {
    const b: Bin = { start: s, end: nextStart(s, step), total: 0, kinds: {} };
    bins.push(b);
    index.set(s, b);
    if (bins.length > 100000) throw new Error("too many bins for the range");
  }
  for (const e of events) {
    if (!(e.time >= from && e.time < to)) continue;
    const b = index.get(binStart(e.time, step, from));
    if (!b) continue;
    b.total++;
    b.kinds[e.kind] = (b.kinds[e.kind] || 0) + 1;
  }
  return bins;
}
