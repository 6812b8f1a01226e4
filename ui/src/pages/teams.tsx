// Settings: teams. The person's teams with their role, key state, sync and
// outbox state (dormant teams in a section of their own), the pending
// invitations with accept and decline, each shared project's folder (chosen
// with the folder browser of the Projects page) and the team's share mode,
// refresh, download and verify with their answers, and for owners and admins
// the member actions (invite, role, remove, allowed domains), each confirmed
// in the page before it is sent.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { registerPage } from "../core/registry";
import { ApiView, ErrorBox, Num, PageHead, Section, Time, useApi } from "../core/ui";
import { FolderBrowser } from "./projectsfolders";
import { TeamManagerTools } from "./teamsregistry";

interface TeamProjectRec {
  project_id: string;
  name: string;
  path_local?: string;
}

interface TeamRow {
  team_id: string;
  name: string;
  role: string;
  share_mode?: string;
  projects: TeamProjectRec[];
  key_state: string;
  key_version_local: number;
  is_owner: boolean;
  last_sync_at: string;
  outbox_pending: number;
  connected: boolean;
  applied_seq: number;
  status: string;
  since?: string;
}

interface InviteRow {
  team_id: string;
  name: string;
  owner_email?: string;
}

// A shared project row of GET /api/teams.
export interface SharedRow {
  team_id: string;
  team_name: string;
  role: string;
  project_id: string;
  name: string;
  path_local: string;
  has_path: boolean;
  registered: boolean;
}

interface TeamsView {
  teams: TeamRow[];
  invites: InviteRow[];
  shared: SharedRow[];
  connected: boolean;
  outbox_pending: number;
}

interface SyncProject {
  project_id: string;
  applied_seq: number;
  head_seq: number;
  missing: number;
  error?: string;
}

interface SyncReport {
  applied: number;
  missing: number;
  synced: boolean;
  note?: string;
  projects?: SyncProject[];
}

type Failed = { kind: string; message?: string };

function failText(r: Failed): string {
  return r.kind === "absent" ? t("api.absent") : r.message || "";
}

const adminRole = (role: string) => role === "owner" || role === "admin";

// One action waiting for its confirmation in the page.
interface Pending {
  action: string;
  body: Record<string, unknown>;
  text: string;
}

function MemberActions({ team, onDone }: { team: TeamRow; onDone: (note: string, error: string) => void }) {
  const [email, setEmail] = useState("");
  const [role, setRole] = useState("member");
  const [domains, setDomains] = useState("");
  const [pending, setPending] = useState<Pending | null>(null);
  const [busy, setBusy] = useState(false);
  const ask = (action: string, body: Record<string, unknown>, text: string) => setPending({ action, body: { team_id: team.team_id, ...body }, text });
  const send = async () => {
    if (!pending) return;
    setBusy(true);
    const r = await post<Record<string, unknown>>(`/api/teams/${pending.action}`, pending.body);
    setBusy(false);
    setPending(null);
    if (r.kind === "ok") onDone(t("teams.action_done"), "");
    else onDone("", failText(r));
  };
  const who = email.trim();
  return (
    <div class="zv-team-actions" data-section="member-actions">
      <div class="zv-inline-form">
        <input type="text" data-field="email" value={email} placeholder={t("teams.email")} onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)} />
        <button type="button" data-action="invite" disabled={!who} onClick={() => ask("invite", { email: who }, t("teams.confirm_invite", { email: who, team: team.name }))}>
          {t("teams.invite")}
        </button>
        <select data-field="role" value={role} onChange={(e) => setRole((e.currentTarget as HTMLSelectElement).value)}>
          <option value="member">{t("teams.role_member")}</option>
          <option value="admin">{t("teams.role_admin")}</option>
        </select>
        <button type="button" data-action="role" disabled={!who} onClick={() => ask("role", { email: who, role }, t("teams.confirm_role", { email: who, role }))}>
          {t("teams.set_role")}
        </button>
        <button type="button" data-action="remove" disabled={!who} onClick={() => ask("remove", { email: who }, t("teams.confirm_remove", { email: who, team: team.name }))}>
          {t("teams.remove")}
        </button>
      </div>
      <div class="zv-inline-form">
        <input type="text" data-field="domains" value={domains} placeholder={t("teams.domains")} onInput={(e) => setDomains((e.currentTarget as HTMLInputElement).value)} />
        <button
          type="button"
          data-action="allowed-domains"
          onClick={() => {
            const list = domains
              .split(",")
              .map((d) => d.trim())
              .filter((d) => d);
            ask("allowed-domains", { domains: list }, t("teams.confirm_domains", { domains: list.join(", ") || "-" }));
          }}
        >
          {t("teams.set_domains")}
        </button>
      </div>
      {pending && (
        <div class="zv-confirm" data-field="confirm" role="alertdialog">
          <p>{pending.text}</p>
          <button type="button" data-action="confirm" disabled={busy} onClick={send}>
            {t("teams.confirm")}
          </button>{" "}
          <button type="button" data-action="cancel" disabled={busy} onClick={() => setPending(null)}>
            {t("teams.cancel")}
          </button>
        </div>
      )}
    </div>
  );
}

function SyncAnswer({ report }: { report: SyncReport }) {
  return (
    <div class="zv-muted" data-field="sync-report">
      {report.note ? <p>{report.note}</p> : null}
      <p>{t("teams.sync_report", { applied: report.applied, missing: report.missing })}</p>
      {(report.projects || []).map((p) => (
        <p key={p.project_id} data-project={p.project_id}>
          {t("teams.sync_project", { project: p.project_id, applied: p.applied_seq, head: p.head_seq })}
          {p.error ? ` — ${p.error}` : ""}
        </p>
      ))}
    </div>
  );
}

function TeamCard({ team, onChanged }: { team: TeamRow; onChanged: () => void }) {
  const [busy, setBusy] = useState("");
  const [report, setReport] = useState<SyncReport | null>(null);
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  const dormant = team.status !== "active";
  const run = async (what: "download" | "verify") => {
    setBusy(what);
    setError("");
    const r = await post<{ sync: SyncReport }>(`/api/teams/${what}`, { team_id: team.team_id });
    setBusy("");
    if (r.kind === "ok") setReport(r.data.sync);
    else setError(failText(r));
  };
  const setMode = async (mode: string) => {
    setBusy("share-mode");
    setError("");
    const r = await post<{ share_mode?: string; message?: string }>("/api/teams/share-mode", { team_id: team.team_id, share_mode: mode });
    setBusy("");
    if (r.kind !== "ok") return setError(failText(r));
    if (r.data.share_mode) setNote(t("teams.mode_set", { mode: r.data.share_mode }));
    else setError(r.data.message || t("teams.mode_refused"));
    onChanged();
  };
  return (
    <div class="zv-card" data-team={team.team_id} data-status={team.status}>
      <h3>{team.name}</h3>
      <dl class="zv-kv">
        <dt>{t("teams.role")}</dt>
        <dd data-field="role">{team.role || "-"}</dd>
        <dt>{t("teams.key")}</dt>
        <dd data-field="key-state">{t(`teams.key_state.${team.key_state}`)}</dd>
        {dormant ? (
          <>
            <dt>{t("teams.status")}</dt>
            <dd data-field="status">
              {team.status} {team.since ? <Time value={team.since} /> : null}
            </dd>
          </>
        ) : (
          <>
            <dt>{t("teams.sync")}</dt>
            <dd data-field="sync">
              {team.connected ? t("teams.online") : t("teams.offline")}
              {" · "}
              {team.last_sync_at ? <Time value={team.last_sync_at} /> : t("teams.never_synced")}
              {" · "}
              {t("teams.applied", { seq: team.applied_seq })}
            </dd>
            <dt>{t("teams.outbox")}</dt>
            <dd data-field="outbox">
              <Num value={team.outbox_pending} />
            </dd>
            <dt>{t("teams.share_mode")}</dt>
            <dd>
              <select
                data-field="share-mode"
                value={team.share_mode || ""}
                disabled={!adminRole(team.role) || busy !== ""}
                onChange={(e) => setMode((e.currentTarget as HTMLSelectElement).value)}
              >
                {!team.share_mode && <option value="">{t("teams.mode_unset")}</option>}
                <option value="push">{t("teams.mode_push")}</option>
                <option value="save">{t("teams.mode_save")}</option>
              </select>
            </dd>
          </>
        )}
      </dl>
      {!dormant && (
        <p>
          <button type="button" data-action="download" disabled={busy !== ""} onClick={() => run("download")}>
            {busy === "download" ? t("teams.working") : t("teams.download")}
          </button>{" "}
          <button type="button" data-action="verify" disabled={busy !== ""} onClick={() => run("verify")}>
            {busy === "verify" ? t("teams.working") : t("teams.verify")}
          </button>
        </p>
      )}
      {report && <SyncAnswer report={report} />}
      {note && (
        <p class="zv-muted" data-field="note">
          {note}
        </p>
      )}
      {error && <ErrorBox message={error} />}
      {adminRole(team.role) && <TeamManagerTools teamId={team.team_id} dormant={dormant} />}
      {!dormant && adminRole(team.role) && (
        <MemberActions
          team={team}
          onDone={(n, e) => {
            setNote(n);
            setError(e);
            onChanged();
          }}
        />
      )}
    </div>
  );
}

function SharedProject({ row, onChanged }: { row: SharedRow; onChanged: () => void }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const choose = async (path: string) => {
    setBusy(true);
    setError("");
    const r = await post<{ path: string; unchanged?: boolean }>("/api/teams/project-path", { project_id: row.project_id, path });
    setBusy(false);
    if (r.kind !== "ok") return setError(failText(r));
    setOpen(false);
    setNote(r.data.unchanged ? t("teams.folder_unchanged") : t("teams.folder_set", { path: r.data.path }));
    onChanged();
  };
  return (
    <li data-shared={row.project_id}>
      <span>
        <strong>{row.name}</strong> <span class="zv-muted">({row.team_name})</span>
        <br />
        <span class="zv-mono" data-field="folder">
          {row.has_path ? row.path_local : t("teams.no_folder")}
        </span>
      </span>
      <button type="button" data-action="choose-folder" onClick={() => setOpen(!open)}>
        {t("teams.choose_folder")}
      </button>
      {open && <FolderBrowser start={row.path_local} chooseLabel={t("teams.use_folder")} busy={busy} onChoose={choose} />}
      {note && (
        <span class="zv-muted" data-field="note">
          {note}
        </span>
      )}
      {error && <ErrorBox message={error} />}
    </li>
  );
}

function TeamsPage() {
  const loaded = useApi<TeamsView>("/api/teams", {}, [], 30000);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const refresh = async () => {
    setBusy(true);
    setError("");
    const r = await post("/api/teams/refresh", {});
    setBusy(false);
    if (r.kind !== "ok") setError(failText(r));
    loaded.reload();
  };
  const answer = async (action: "accept" | "decline", team: string) => {
    const r = await post(`/api/teams/${action}`, { team_id: team });
    if (r.kind !== "ok") setError(failText(r));
    loaded.reload();
  };
  return (
    <div data-page="teams">
      <PageHead title={t("teams.title")}>
        <button type="button" data-action="refresh" disabled={busy} onClick={refresh}>
          {busy ? t("teams.working") : t("teams.refresh")}
        </button>
      </PageHead>
      <p class="zv-muted">{t("teams.about")}</p>
      {error && <ErrorBox message={error} />}
      <ApiView loaded={loaded}>
        {(v) => {
          const active = v.teams.filter((x) => x.status === "active");
          const dormant = v.teams.filter((x) => x.status !== "active");
          return (
            <>
              <Section title={t("teams.teams")}>
                <p class="zv-muted" data-field="summary">
                  {v.connected ? t("teams.online") : t("teams.offline")} · {t("teams.outbox_all", { count: v.outbox_pending })}
                </p>
                {active.length === 0 ? <p class="zv-muted" data-field="empty">{t("teams.none")}</p> : null}
                {active.map((x) => (
                  <TeamCard key={x.team_id} team={x} onChanged={loaded.reload} />
                ))}
              </Section>
              {v.invites.length > 0 && (
                <Section title={t("teams.invites")}>
                  <ul class="zv-list-edit">
                    {v.invites.map((i) => (
                      <li key={i.team_id} data-invite={i.team_id}>
                        <span>
                          {i.name} {i.owner_email ? <span class="zv-muted">({i.owner_email})</span> : null}
                        </span>
                        <span>
                          <button type="button" data-action="accept" onClick={() => answer("accept", i.team_id)}>
                            {t("teams.accept")}
                          </button>{" "}
                          <button type="button" data-action="decline" onClick={() => answer("decline", i.team_id)}>
                            {t("teams.decline")}
                          </button>
                        </span>
                      </li>
                    ))}
                  </ul>
                </Section>
              )}
              {v.shared.length > 0 && (
                <Section title={t("teams.shared")}>
                  <ul class="zv-list-edit">
                    {v.shared.map((s) => (
                      <SharedProject key={s.team_id + "/" + s.project_id} row={s} onChanged={loaded.reload} />
                    ))}
                  </ul>
                </Section>
              )}
              {dormant.length > 0 && (
                <Section title={t("teams.dormant")}>
                  {dormant.map((x) => (
                    <TeamCard key={x.team_id} team={x} onChanged={loaded.reload} />
                  ))}
                </Section>
              )}
            </>
          );
        }}
      </ApiView>
    </div>
  );
}

registerPage("teams", TeamsPage);
