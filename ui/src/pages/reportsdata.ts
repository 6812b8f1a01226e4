// The Reports page's pure parts: the measured minutes per agent and day of a
// list of reports, and the Monday of a day's week.
export type Work = { session?: string; who?: string; duration_min?: number; steps?: number; zorvane?: number; direct?: number };
export type Report = { id: string; ts: string; day: string; agent: string; session?: string; vote: number; notes?: string; note?: string; work?: Work };

// Measured minutes per agent per day, from the listed reports (oldest day first).
export function minutesByAgentDay(reports: Report[]): { days: string[]; agents: string[]; minutes: Record<string, Record<string, number>> } {
  const minutes: Record<string, Record<string, number>> = {};
  const days = new Set<string>();
  const agents = new Set<string>();
  for (const r of reports) {
    const m = r.work && typeof r.work.duration_min === "number" ? r.work.duration_min : 0;
    if (!r.work || m <= 0) continue;
    const day = r.day;
    const agent = r.agent || r.work.who || "?";
    days.add(day);
    agents.add(agent);
    minutes[day] = minutes[day] || {};
    minutes[day][agent] = (minutes[day][agent] || 0) + m;
  }
  return { days: [...days].sort(), agents: [...agents].sort(), minutes };
}

// The Monday of the week holding a "YYYY-MM-DD" day (local calendar).
export function mondayOf(day: string): string {
  const [y, m, d] = day.split("-").map((s) => parseInt(s, 10));
  const at = new Date(y, m - 1, d);
  at.setDate(at.getDate() - ((at.getDay() + 6) % 7));
  const p = (n: number) => String(n).padStart(2, "0");
  return `${at.getFullYear()}-${p(at.getMonth() + 1)}-${p(at.getDate())}`;
}

