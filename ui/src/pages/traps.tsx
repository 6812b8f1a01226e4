// Project: traps. The known pitfalls from the newest checkpoints and the
// trap notes, each with the state of the code it is anchored to as a
// coloured mark (ok, approx, missing, text) and where its symbols are now;
// then the latest checkpoint of each agent on each topic.
import { projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, PageHead, Section, Time, useApi } from "../core/ui";
import { Checkpoints, IdleDays, Mark, type Level1 } from "./level1data";
import { markCounts } from "./notesdata";

function TrapsPage({ project }: PageProps) {
  const loaded = useApi<Level1>(projectPath(project, "level1"), {}, [project]);
  return (
    <div class="zv-traps">
      <PageHead title={t("traps.title")} />
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            <IdleDays v={v} />
            <Section title={t("traps.list")}>
              <p data-field="mark-counts">
                {markCounts(v.traps).map(([m, n]) => (
                  <span key={m} style={{ marginRight: "1rem" }}>
                    <Mark mark={m} /> {n}
                  </span>
                ))}
              </p>
              {v.traps.length === 0 ? (
                <p class="zv-muted" data-field="none">{t("traps.none")}</p>
              ) : (
                <table class="zv-table" data-section="traps">
                  <tbody>
                    {v.traps.map((tr) => (
                      <tr key={tr.id} data-trap={tr.id} data-mark={tr.mark}>
                        <td>
                          <Mark mark={tr.mark} />
                        </td>
                        <td style={{ overflowWrap: "anywhere" }}>
                          <div data-field="text">{tr.text}</div>
                          {(tr.where ?? []).length > 0 ? (
                            <div class="zv-muted zv-mono">
                              {(tr.where ?? []).map((w, i) => (
                                <span key={i} data-found={w.found ? "true" : "false"}>
                                  {i > 0 ? ", " : ""}
                                  {w.symbol}
                                  {w.found && w.file ? ` (${w.file}:${w.line ?? ""})` : ` (${t("traps.not_found")})`}
                                </span>
                              ))}
                            </div>
                          ) : (tr.symbols ?? []).length > 0 ? (
                            <div class="zv-muted zv-mono">{(tr.symbols ?? []).join(", ")}</div>
                          ) : null}
                        </td>
                        <td class="zv-mono">{tr.topic || "—"}</td>
                        <td>
                          {tr.by || "—"} · <Time value={tr.at} />
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </Section>
            <Section title={t("traps.checkpoints")}>
              <Checkpoints rows={v.checkpoints} />
            </Section>
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("traps", TrapsPage);
