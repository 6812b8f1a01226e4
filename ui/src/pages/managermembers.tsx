// The manager's member list of a team project: every member with the agents
// seen in their timeline events, their last activity, their events of the
// last 30 days and their tasks; authors no longer in the team follow as
// "former". Each row has an export of that member's data (zip or JSON): the
// download is read piece by piece to show the bytes received, then saved
// through a blob link under the server's file name. The server's refusal
// (no team, not an admin) is shown as it answers.
import { useState } from "preact/hooks";
import { classify, projectPath, withQuery } from "../core/api";
import { num } from "../core/format";
import { t } from "../core/lang";
import { ApiView, ErrorBox, Section, Time, useApi } from "../core/ui";

interface MemberRow {
  user_id?: string;
  email: string;
  name?: string;
  role?: string;
  status: string;
  online: boolean;
  agents: string[];
  last_activity: string;
  events_30d: number;
  open_tasks: number;
  tasks: number;
}

interface MembersView {
  team_name: string;
  members: MemberRow[];
}

const zeroTime = "0001-01-01T00:00:00Z";

type Download = { state: "idle" } | { state: "running"; bytes: number } | { state: "done"; bytes: number; name: string } | { state: "failed"; message: string };

// The file name of a Content-Disposition header, else a fallback.
function fileName(disposition: string | null, fallback: string): string {
  const m = /filename="([^"]*)"/.exec(disposition || "");
  return m && m[1] ? m[1] : fallback;
}

function save(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function ExportButtons({ project, email }: { project: string; email: string }) {
  const [dl, setDl] = useState<Download>({ state: "idle" });
  const run = async (format: "zip" | "json") => {
    setDl({ state: "running", bytes: 0 });
    const path = withQuery(projectPath(project, "manager/member-export"), { email, format });
    try {
      const res = await fetch(path, { credentials: "same-origin", cache: "no-store" });
      if (!res.ok || !res.body) {
        const r = classify(res.status, await res.text());
        setDl({ state: "failed", message: r.kind === "ok" ? `HTTP ${res.status}` : r.message });
        return;
      }
      const reader = res.body.getReader();
      const parts: BlobPart[] = [];
      let bytes = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        bytes += value.length;
        setDl({ state: "running", bytes });
      }
      const name = fileName(res.headers.get("Content-Disposition"), `member.${format}`);
      save(new Blob(parts, { type: res.headers.get("Content-Type") || "application/octet-stream" }), name);
      setDl({ state: "done", bytes, name });
    } catch (err) {
      // A cut download (the server ends it without its last piece) lands here.
      setDl({ state: "failed", message: t("manager.members_cut", { error: String((err as Error)?.message || err) }) });
    }
  };
  const busy = dl.state === "running";
  return (
    <div class="zv-member-export" data-section="member-export">
      <button type="button" data-action="export-zip" disabled={busy} onClick={() => void run("zip")}>
        {t("manager.members_export_zip")}
      </button>{" "}
      <button type="button" data-action="export-json" disabled={busy} onClick={() => void run("json")}>
        {t("manager.members_export_json")}
      </button>{" "}
      {dl.state === "running" ? (
        <span class="zv-muted" data-field="export-progress">
          {t("manager.members_receiving", { n: num(dl.bytes) })}
        </span>
      ) : null}
      {dl.state === "done" ? (
        <span data-field="export-done" data-bytes={String(dl.bytes)} data-name={dl.name}>
          {t("manager.members_saved", { n: num(dl.bytes), name: dl.name })}
        </span>
      ) : null}
      {dl.state === "failed" ? <ErrorBox message={dl.message} /> : null}
    </div>
  );
}

function Member({ project, row }: { project: string; row: MemberRow }) {
  const who = row.name ? `${row.name} <${row.email}>` : row.email;
  return (
    <li class="zv-member" data-member={row.email} data-status={row.status}>
      <h4>
        {who} {row.role ? <span class="zv-tag">{row.role}</span> : null}{" "}
        {row.status !== "active" ? <span class="zv-tag" data-field="status">{row.status === "former" ? t("manager.members_former") : row.status}</span> : null}{" "}
        {row.online ? <span class="zv-tag" data-field="online">{t("manager.members_online")}</span> : null}
      </h4>
      <p class="zv-muted">
        {t("manager.last_activity")}: <span data-field="last">{row.last_activity === zeroTime ? "—" : <Time value={row.last_activity} />}</span> ·{" "}
        <span data-field="events">{t("manager.members_events", { n: num(row.events_30d) })}</span> ·{" "}
        <span data-field="tasks">{t("manager.members_tasks", { open: num(row.open_tasks), n: num(row.tasks) })}</span>
      </p>
      <p data-field="agents">
        {t("manager.members_agents")}:{" "}
        {row.agents.length ? (
          row.agents.map((a, i) => (
            <span class="zv-tag zv-mono" key={`${a}-${i}`}>
              {a}
            </span>
          ))
        ) : (
          <span class="zv-muted">{t("manager.members_no_agents")}</span>
        )}
      </p>
      <ExportButtons project={project} email={row.email} />
    </li>
  );
}

export function ManagerMembers({ project }: { project: string }) {
  const loaded = useApi<MembersView>(projectPath(project, "manager/members"), {}, [project], 60000);
  return (
    <Section title={t("manager.members_title")}>
      <ApiView loaded={loaded}>
        {(v) =>
          v.members.length ? (
            <ul class="zv-members" data-section="manager-members">
              {v.members.map((m) => (
                <Member key={m.email} project={project} row={m} />
              ))}
            </ul>
          ) : (
            <p class="zv-muted" data-field="no-members">
              {t("manager.members_none")}
            </p>
          )
        }
      </ApiView>
    </Section>
  );
}
