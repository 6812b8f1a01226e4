// History: logs. The project's system log of one day (the days that have
// entries come from syslog-dates, newest first), filtered by category, with
// the deletion of a day after the person confirmed it.
import { useState } from "preact/hooks";
import { api, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, useApi } from "../core/ui";
import { tn } from "./searchtext";
import { filterLog, logCats, logEntries } from "./projectviewsdata";

function LogsPage({ project }: PageProps) {
  const dates = useApi<string[]>(projectPath(project, "syslog-dates"), {}, [project]);
  const [day, setDay] = useState("");
  const [cat, setCat] = useState("");
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState("");
  const days = dates.result && dates.result.kind === "ok" && Array.isArray(dates.result.data) ? dates.result.data : [];
  const shown = day || days[0] || "";
  const log = useApi<unknown>(shown ? projectPath(project, "syslog") : null, { query: { date: shown } }, [project, shown]);
  const remove = async () => {
    setConfirm(false);
    setError("");
    const r = await api(projectPath(project, "syslog"), { method: "DELETE", query: { date: shown } });
    if (r.kind !== "ok") setError(r.kind === "absent" ? t("api.absent") : r.message);
    setDay("");
    dates.reload();
  };
  return (
    <div class="zv-logs">
      <PageHead title={t("logs.title")} />
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={dates}>
        {() =>
          days.length === 0 ? (
            <p class="zv-muted" data-field="none">
              {t("logs.none")}
            </p>
          ) : (
            <>
              <div class="zv-inline-form">
                <label>
                  {t("logs.day")}{" "}
                  <select name="day" value={shown} onChange={(e) => setDay((e.currentTarget as HTMLSelectElement).value)}>
                    {days.map((d) => (
                      <option key={d} value={d}>
                        {d}
                      </option>
                    ))}
                  </select>
                </label>
                {log.result && log.result.kind === "ok" ? (
                  <label>
                    {t("logs.category")}{" "}
                    <select name="cat" value={cat} onChange={(e) => setCat((e.currentTarget as HTMLSelectElement).value)}>
                      <option value="">{t("logs.all")}</option>
                      {logCats(logEntries(log.result.data)).map((c) => (
                        <option key={c} value={c}>
                          {c}
                        </option>
                      ))}
                    </select>
                  </label>
                ) : null}
                {confirm ? (
                  <span data-section="confirm">
                    {tn("logs.confirm", { day: shown })}{" "}
                    <button type="button" class="zv-danger" data-action="delete-confirm" onClick={remove}>
                      {t("logs.delete")}
                    </button>{" "}
                    <button type="button" data-action="delete-cancel" onClick={() => setConfirm(false)}>
                      {t("logs.cancel")}
                    </button>
                  </span>
                ) : (
                  <button type="button" data-action="delete" onClick={() => setConfirm(true)}>
                    {t("logs.delete_day")}
                  </button>
                )}
              </div>
              <Section title={shown}>
                <ApiView loaded={log}>
                  {(data) => {
                    const rows = filterLog(logEntries(data), cat);
                    return rows.length === 0 ? (
                      <p class="zv-muted" data-field="empty">
                        {t("logs.empty")}
                      </p>
                    ) : (
                      <table class="zv-table zv-logs-table" data-section="entries" data-count={rows.length}>
                        <thead>
                          <tr>
                            <th>{t("logs.time")}</th>
                            <th>{t("logs.category")}</th>
                            <th>{t("logs.message")}</th>
                          </tr>
                        </thead>
                        <tbody>
                          {rows.map((e, i) => (
                            <tr key={i} data-cat={e.cat}>
                              <td class="zv-mono">{e.time.slice(11, 19)}</td>
                              <td>{e.cat}</td>
                              <td class="zv-mono">{e.msg}</td>
                            </tr>
                          ))}
                        </tbody>
                      </table>
                    );
                  }}
                </ApiView>
              </Section>
            </>
          )
        }
      </ApiView>
    </div>
  );
}

registerPage("logs", LogsPage);
