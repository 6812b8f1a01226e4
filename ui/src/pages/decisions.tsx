// Project: decisions. The decision notes in force, and those superseded or
// retracted with who corrected them, when and why; each with its trust
// marks (under review, idle, in conflict) and the project's idle days.
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, PageHead, Section, Time, useApi } from "../core/ui";
import { IdleDays, type L1Decision, type Level1 } from "./level1data";

function Decisions({ rows, section }: { rows: L1Decision[]; section: string }) {
  if (rows.length === 0) return <p class="zv-muted" data-section={section} data-field="none">{t("decisions.none")}</p>;
  return (
    <table class="zv-table" data-section={section}>
      <tbody>
        {rows.map((d) => (
          <tr key={d.id} data-decision={d.id} data-retracted={d.retracted ? "true" : "false"}>
            <td>
              <strong data-field="title">{d.title}</strong>
              {d.content ? <div class="zv-muted">{d.content}</div> : null}
              <div>
                {d.review ? <span class="zv-tag" data-mark="review">{t("decisions.review")} </span> : null}
                {d.idle ? <span class="zv-tag zv-muted" data-mark="idle">{t("decisions.idle")} </span> : null}
                {(d.conflicts ?? []).length > 0 ? <span class="zv-tag" data-mark="conflict" style={{ color: "var(--bad)" }}>{t("decisions.conflict")} </span> : null}
              </div>
              {d.superseded_by ? (
                <div data-field="correction" class="zv-muted">
                  {d.retracted ? t("decisions.retracted", { reason: d.reason || "" }) : t("decisions.superseded", { id: d.superseded_by })}
                  {d.corrected_by ? ` · ${d.corrected_by}` : ""} {d.corrected_at ? <Time value={d.corrected_at} /> : null}
                </div>
              ) : null}
            </td>
            <td class="zv-mono">{d.topic || "—"}</td>
            <td>{d.by || "—"}</td>
            <td>
              <Time value={d.at} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function DecisionsPage({ project }: PageProps) {
  const loaded = useApi<Level1>(projectPath(project, "level1"), {}, [project]);
  return (
    <div class="zv-decisions">
      <PageHead title={t("decisions.title")} />
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            <IdleDays v={v} />
            <Section title={t("decisions.current")}>
              <Decisions rows={v.decisions.current} section="current" />
            </Section>
            <Section title={t("decisions.history")}>
              <Decisions rows={v.decisions.history} section="history" />
            </Section>
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("decisions", DecisionsPage);
