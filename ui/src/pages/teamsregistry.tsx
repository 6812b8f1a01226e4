// The Teams page's tools for a team's owner and admins: the download of the
// team audit archive (GET /api/teams/<team>/audit/export, read as a stream so
// the bytes received show while it runs, then saved under the name the
// daemon gives), and, for a team on a company hub, the organisation's
// project registry (GET /api/teams/registry) with adopt and release
// (POST /api/teams/adoption and /api/teams/adoption/release).
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { ErrorBox, useApi } from "../core/ui";
import type { TeamServerView } from "./teamserver";

interface RegistryProject {
  id?: string;
  project_id?: string;
  name?: string;
  adopted?: boolean;
}

interface RegistryView {
  ok: boolean;
  projects?: RegistryProject[];
}

type Download = { state: "idle" } | { state: "running"; bytes: number } | { state: "done"; bytes: number; name: string } | { state: "failed"; message: string };

// "name" of a Content-Disposition header, else the fallback.
export function dispositionName(header: string | null, fallback: string): string {
  const m = /filename="([^"]*)"/.exec(header || "");
  return m && m[1] ? m[1] : fallback;
}

function AuditDownload({ teamId }: { teamId: string }) {
  const [dl, setDl] = useState<Download>({ state: "idle" });
  const start = async () => {
    setDl({ state: "running", bytes: 0 });
    try {
      const res = await fetch(`/api/teams/${encodeURIComponent(teamId)}/audit/export`, { credentials: "same-origin", cache: "no-store" });
      if (!res.ok || !res.body) {
        const text = await res.text();
        let message = text.trim() || `HTTP ${res.status}`;
        try {
          const j = JSON.parse(text);
          if (j && typeof j.error === "string") message = j.error;
        } catch {
          // plain text
        }
        return setDl({ state: "failed", message });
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
      const name = dispositionName(res.headers.get("Content-Disposition"), "team-audit.zip");
      const url = URL.createObjectURL(new Blob(parts, { type: "application/zip" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      setDl({ state: "done", bytes, name });
    } catch (err) {
      setDl({ state: "failed", message: t("teamsregistry.audit_cut", { error: String((err as Error)?.message || err) }) });
    }
  };
  return (
    <div data-section="audit-download">
      <button type="button" data-action="audit-download" disabled={dl.state === "running"} onClick={start}>
        {t("teamsregistry.audit_download")}
      </button>{" "}
      <span class="zv-muted" data-field="audit-state" data-state={dl.state} data-bytes={"bytes" in dl ? dl.bytes : 0}>
        {dl.state === "running" && t("teamsregistry.audit_running", { kib: Math.round(dl.bytes / 1024) })}
        {dl.state === "done" && t("teamsregistry.audit_done", { kib: Math.max(1, Math.round(dl.bytes / 1024)), name: dl.name })}
      </span>
      {dl.state === "failed" && <ErrorBox message={dl.message} />}
    </div>
  );
}

function RegistryRow({ teamId, p, onChanged }: { teamId: string; p: RegistryProject; onChanged: (note: string, error: string) => void }) {
  const id = p.project_id || p.id || "";
  const [members, setMembers] = useState("");
  const [manager, setManager] = useState("");
  const [busy, setBusy] = useState(false);
  const send = async (release: boolean) => {
    setBusy(true);
    const body: Record<string, unknown> = { team_id: teamId, project_id: id };
    if (!release) {
      body.members = members
        .split(",")
        .map((m) => m.trim())
        .filter((m) => m);
      body.manager_user_id = manager.trim();
    }
    const r = await post(release ? "/api/teams/adoption/release" : "/api/teams/adoption", body);
    setBusy(false);
    if (r.kind === "ok") onChanged(release ? t("teamsregistry.released", { project: p.name || id }) : t("teamsregistry.adopted", { project: p.name || id }), "");
    else onChanged("", r.kind === "absent" ? t("api.absent") : r.message);
  };
  return (
    <li data-registry={id} data-adopted={p.adopted ? "yes" : "no"}>
      <span>
        <strong>{p.name || id}</strong> <span class="zv-muted zv-mono">{id}</span> {p.adopted ? <span class="zv-muted">({t("teamsregistry.is_adopted")})</span> : null}
      </span>
      <span class="zv-inline-form">
        <input type="text" data-field="members" value={members} placeholder={t("teamsregistry.members")} onInput={(e) => setMembers((e.currentTarget as HTMLInputElement).value)} />
        <input type="text" data-field="manager" value={manager} placeholder={t("teamsregistry.manager")} onInput={(e) => setManager((e.currentTarget as HTMLInputElement).value)} />
        <button type="button" data-action="adopt" disabled={busy || !id} onClick={() => send(false)}>
          {t("teamsregistry.adopt")}
        </button>
        <button type="button" data-action="release" disabled={busy || !id} onClick={() => send(true)}>
          {t("teamsregistry.release")}
        </button>
      </span>
    </li>
  );
}

function Registry({ teamId }: { teamId: string }) {
  const loaded = useApi<RegistryView>("/api/teams/registry", { query: { team_id: teamId } }, [teamId]);
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  const r = loaded.result;
  return (
    <div data-section="registry">
      <h4>{t("teamsregistry.title")}</h4>
      {r && r.kind === "ok" ? (
        (r.data.projects || []).length === 0 ? (
          <p class="zv-muted" data-field="registry-empty">
            {t("teamsregistry.empty")}
          </p>
        ) : (
          <ul class="zv-list-edit">
            {(r.data.projects || []).map((p) => (
              <RegistryRow
                key={p.project_id || p.id}
                teamId={teamId}
                p={p}
                onChanged={(n, e) => {
                  setNote(n);
                  setError(e);
                  if (n) loaded.reload();
                }}
              />
            ))}
          </ul>
        )
      ) : r ? (
        <ErrorBox message={r.kind === "absent" ? t("api.absent") : r.message} />
      ) : (
        <p class="zv-muted">{t("teamsregistry.loading")}</p>
      )}
      {note && (
        <p class="zv-muted" data-field="registry-note">
          {note}
        </p>
      )}
      {error && <ErrorBox message={error} />}
    </div>
  );
}

// Mounted in each team card of an owner or admin.
export function TeamManagerTools({ teamId, dormant }: { teamId: string; dormant: boolean }) {
  const server = useApi<TeamServerView>("/api/teams/server", { query: { team_id: teamId } }, [teamId]);
  const hub = !dormant && server.result?.kind === "ok" && server.result.data.mode === "hub";
  return (
    <div class="zv-team-actions" data-section="manager-tools">
      <AuditDownload teamId={teamId} />
      {hub && <Registry teamId={teamId} />}
    </div>
  );
}
