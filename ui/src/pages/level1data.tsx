// The level-1 view the Decisions and Traps pages share: its answer's shape,
// the coloured mark of a trap's anchors and the latest checkpoints.
import { t } from "../core/lang";
import { Time } from "../core/ui";

export interface L1Decision {
  id: string;
  title: string;
  content?: string;
  topic?: string;
  by?: string;
  at?: string;
  conflicts?: string[];
  review?: boolean;
  idle?: boolean;
  superseded_by?: string;
  retracted?: boolean;
  reason?: string;
  corrected_by?: string;
  corrected_at?: string;
}

export interface L1Where {
  symbol: string;
  found: boolean;
  file?: string;
  line?: number;
  via?: string;
}

export interface L1Trap {
  id: string;
  owner_id: string;
  source: string;
  text: string;
  symbols?: string[];
  keywords?: string[];
  topic?: string;
  by?: string;
  at?: string;
  where?: L1Where[];
  mark: string;
  review?: boolean;
  idle?: boolean;
  can_correct: boolean;
}

export interface L1Checkpoint {
  memory_id: string;
  agent: string;
  topic?: string;
  at?: string;
  summary: string;
  status?: string;
  next?: string;
  open?: string[];
  files?: string[];
  task?: string;
}

export interface Level1 {
  idle_days: number;
  unresolved_days: number;
  decisions: { current: L1Decision[]; history: L1Decision[] };
  traps: L1Trap[];
  checkpoints: L1Checkpoint[];
}

const markColour: Record<string, string> = { ok: "var(--ok)", approx: "var(--warn)", missing: "var(--bad)", text: "var(--muted)" };

export function Mark({ mark }: { mark: string }) {
  return (
    <span data-field="mark" data-mark={mark} style={{ color: markColour[mark] || "inherit", fontWeight: 600 }}>
      ● {t(`traps.mark_${mark}`)}
    </span>
  );
}

export function IdleDays({ v }: { v: Level1 }) {
  return (
    <p class="zv-muted" data-field="idle-days">
      {t("decisions.idle_days", { days: String(v.idle_days) })}
    </p>
  );
}

export function Checkpoints({ rows }: { rows: L1Checkpoint[] }) {
  if (rows.length === 0) return <p class="zv-muted">{t("traps.no_checkpoints")}</p>;
  return (
    <table class="zv-table" data-section="checkpoints">
      <tbody>
        {rows.map((c) => (
          <tr key={c.memory_id} data-checkpoint={c.memory_id}>
            <td>{c.agent}</td>
            <td class="zv-mono">{c.topic || "—"}</td>
            <td>
              {c.status || c.summary}
              {c.next ? <div class="zv-muted">→ {c.next}</div> : null}
            </td>
            <td>
              <Time value={c.at} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
