// Settings: keys. The key state of every team (with its version), the
// personal key of each organisation (paste and reset), and for an owner the
// master key (generate, reveal, export with an optional passphrase, import
// from a file or pasted text), the key turn of each team and the member list
// with "show" and "regenerate" of each member's personal key.
//
// A key the daemon sends is shown once, in a monospaced block with a copy
// button and its warning; closing the block drops it from the page's state.
// A refusal shows the pack's text for its code when the pack has one, else
// the daemon's own message.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { registerPage } from "../core/registry";
import { ApiView, CopyButton, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";

interface TeamRow {
  team_id: string;
  name: string;
  role: string;
  key_version: number;
  versions_held: number[];
  state: string;
  dormant?: boolean;
  rotation_pending?: boolean;
}

interface PersonalRow {
  org_id: string;
  owner_email: string;
  state: string;
  gen: number;
  env_seq: number;
  teams: string[];
  error?: string;
}

interface MemberRow {
  member_ref: string;
  email: string;
  gen: number;
  state: string;
  due?: string;
  teams?: string[];
}

interface KeysView {
  owner_account: boolean;
  has_master: boolean;
  master_created_at: string;
  account: string;
  teams: TeamRow[];
  personal: PersonalRow[];
  envelopes_due: number;
  members?: MemberRow[];
  members_error?: string;
}

// A key shown once.
interface Shown {
  id: string;
  label: string;
  key: string;
  warning: string;
}

function packHas(key: string): boolean {
  const rt = typeof window === "undefined" ? undefined : window.ZorVaneLang;
  return rt ? rt.has(key) : false;
}

// The text of a failed answer: the pack's text of its code, else the message.
function failText(r: { kind: string; message?: string; code?: string }): string {
  if (r.kind === "absent") return t("api.absent");
  if (r.code && packHas(`keys.err.${r.code}`)) return t(`keys.err.${r.code}`);
  return r.message || "";
}

function download(name: string, content: string) {
  const url = URL.createObjectURL(new Blob([content], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}

function KeyBlock({ shown, onClose }: { shown: Shown; onClose: () => void }) {
  return (
    <div class="zv-keyblock" data-shown={shown.id} role="region" aria-label={shown.label}>
      <p>
        <strong>{shown.label}</strong>
      </p>
      <pre class="zv-mono" data-field="key" style="white-space:pre-wrap;word-break:break-all">
        {shown.key}
      </pre>
      <p class="zv-muted" data-field="warning">
        {shown.warning}
      </p>
      <CopyButton text={shown.key} />{" "}
      <button type="button" data-action="close-key" onClick={onClose}>
        {t("keys.close")}
      </button>
    </div>
  );
}

function KeysPage() {
  const loaded = useApi<KeysView>("/api/teams/keys", {}, [], 30000);
  const [shown, setShown] = useState<Shown | null>(null);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState("");
  const [pass, setPass] = useState("");
  const [importText, setImportText] = useState("");
  const [importPass, setImportPass] = useState("");
  const [force, setForce] = useState(false);
  const [paste, setPaste] = useState<Record<string, string>>({});

  // One request at a time; the answer or its refusal.
  const run = async <T,>(what: string, path: string, body: unknown): Promise<T | null> => {
    setBusy(what);
    setError("");
    setNote("");
    const r = await post<T>(path, body);
    setBusy("");
    if (r.kind === "ok") return r.data;
    setError(failText(r as { kind: string; message?: string; code?: string }));
    return null;
  };

  const master = async (action: "generate" | "reveal") => {
    const d = await run<{ master: string; warning: string }>(action, "/api/teams/keys/master", { action });
    if (d) setShown({ id: "master", label: t("keys.master_key"), key: d.master, warning: d.warning });
    loaded.reload();
  };
  const exportKeys = async () => {
    const d = await run<{ content: string; filename: string; sealed: boolean }>("export", "/api/teams/keys/export", {
      passphrase: pass,
    });
    setPass("");
    if (!d) return;
    download(d.filename, d.content);
    setNote(d.sealed ? t("keys.exported_sealed", { name: d.filename }) : t("keys.exported_clear", { name: d.filename }));
  };
  const importKeys = async () => {
    const d = await run<{ report: { master: string; master_matches: number } }>("import", "/api/teams/keys/import", {
      text: importText,
      passphrase: importPass,
      force,
    });
    setImportPass("");
    if (!d) return;
    setImportText("");
    setForce(false);
    setNote(d.report.master === "same" ? t("keys.import_same") : t("keys.imported", { n: d.report.master_matches }));
    loaded.reload();
  };
  const readFile = async (f: File | undefined) => {
    if (f) setImportText(await f.text());
  };
  const rotate = async (team: TeamRow) => {
    const d = await run<{ key_version: number }>(`rotate-${team.team_id}`, "/api/teams/keys/rotate", {
      team_id: team.team_id,
    });
    if (d) setNote(t("keys.turned", { name: team.name || team.team_id, v: d.key_version }));
    loaded.reload();
  };
  const member = async (m: MemberRow, action: "show" | "regen") => {
    const d = await run<{ key: string; email: string; gen: number; warning: string }>(
      `${action}-${m.member_ref}`,
      "/api/teams/keys/member",
      { member_ref: m.member_ref, email: m.email, action },
    );
    if (d) setShown({ id: "member", label: t("keys.member_key", { email: d.email, gen: d.gen }), key: d.key, warning: d.warning });
    loaded.reload();
  };
  const pastePersonal = async (org: string) => {
    const d = await run<{ teams: string[]; waiting?: boolean; message?: string; error?: string }>(
      `paste-${org}`,
      "/api/teams/keys/personal",
      { key: paste[org] || "", org_id: org },
    );
    if (!d) return;
    setPaste({ ...paste, [org]: "" });
    if (d.teams.length > 0) setNote(t("keys.opened", { teams: d.teams.join(", ") }));
    else if (d.error && packHas(`keys.err.${d.error}`)) setError(t(`keys.err.${d.error}`));
    else if (d.message) setError(d.message);
    else setNote(t("keys.pasted_waiting"));
    loaded.reload();
  };
  const reset = async (org: string) => {
    if (!window.confirm(t("keys.reset_confirm"))) return;
    if (await run("reset", "/api/teams/keys/personal/reset", { org_id: org })) setNote(t("keys.reset_done"));
    loaded.reload();
  };

  return (
    <div class="zv-keys">
      <PageHead title={t("keys.title")} />
      <p class="zv-muted">{t("keys.about")}</p>
      {error ? (
        <div data-field="page-error">
          <ErrorBox message={error} />
        </div>
      ) : null}
      {note ? (
        <p data-field="note" role="status">
          {note}
        </p>
      ) : null}
      {busy ? (
        <p class="zv-muted" data-field="busy" aria-busy="true">
          {busy === "import" ? t("keys.busy_import") : t("keys.busy")}
        </p>
      ) : null}
      {shown ? <KeyBlock shown={shown} onClose={() => setShown(null)} /> : null}
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            <Section title={t("keys.teams")}>
              {v.teams.length === 0 ? (
                <p class="zv-muted" data-section="teams" data-field="none">
                  {t("keys.no_teams")}
                </p>
              ) : (
                <table class="zv-table" data-section="teams">
                  <thead>
                    <tr>
                      <th>{t("keys.f_team")}</th>
                      <th>{t("keys.f_version")}</th>
                      <th>{t("keys.f_state")}</th>
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {v.teams.map((tm) => (
                      <tr key={`${tm.team_id}-${tm.dormant ? "d" : "k"}`} data-team={tm.team_id} data-state={tm.state}>
                        <td>
                          {tm.name || tm.team_id}
                          {tm.dormant ? <span class="zv-tag"> {t("keys.dormant")}</span> : null}
                          {tm.rotation_pending ? <span class="zv-tag"> {t("keys.rotation_pending")}</span> : null}
                        </td>
                        <td data-field="version">v{tm.key_version}</td>
                        <td data-field="state">{packHas(`keys.state.${tm.state}`) ? t(`keys.state.${tm.state}`) : tm.state}</td>
                        <td>
                          {tm.role === "owner" && !tm.dormant ? (
                            <button
                              type="button"
                              data-action="rotate"
                              disabled={!!busy}
                              onClick={() => rotate(tm)}
                            >
                              {t("keys.turn")}
                            </button>
                          ) : null}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </Section>

            <Section title={t("keys.personal")}>
              <p class="zv-muted">{t("keys.personal_about")}</p>
              {v.personal.length === 0 ? (
                <p class="zv-muted" data-section="personal" data-field="none">
                  {t("keys.no_personal")}
                </p>
              ) : (
                v.personal.map((p) => (
                  <div key={p.org_id} class="zv-card" data-org={p.org_id} data-state={p.state}>
                    <p>
                      <strong>{p.owner_email}</strong>{" "}
                      <span class="zv-tag" data-field="state">
                        {packHas(`keys.state.${p.state}`) ? t(`keys.state.${p.state}`) : p.state}
                      </span>
                    </p>
                    {p.teams.length > 0 ? (
                      <p class="zv-muted" data-field="teams">
                        {p.teams.join(", ")}
                      </p>
                    ) : null}
                    {p.error ? (
                      <p class="zv-muted" data-field="error">
                        {p.error}
                      </p>
                    ) : null}
                    <label>
                      {t("keys.paste_label")}
                      <input
                        type="text"
                        class="zv-mono"
                        autocomplete="off"
                        spellcheck={false}
                        data-field="paste"
                        placeholder="qmv-u-…"
                        value={paste[p.org_id] || ""}
                        onInput={(e) => setPaste({ ...paste, [p.org_id]: (e.target as HTMLInputElement).value })}
                      />
                    </label>{" "}
                    <button type="button" data-action="paste" disabled={!!busy} onClick={() => pastePersonal(p.org_id)}>
                      {t("keys.paste")}
                    </button>{" "}
                    <button type="button" data-action="reset" disabled={!!busy} onClick={() => reset(p.org_id)}>
                      {t("keys.reset")}
                    </button>
                  </div>
                ))
              )}
            </Section>

            {v.owner_account || v.has_master ? (
              <Section title={t("keys.master")}>
                <p data-field="master-state">
                  {v.has_master ? (
                    <>
                      {t("keys.has_master")} <Time value={v.master_created_at || null} />
                    </>
                  ) : (
                    t("keys.no_master")
                  )}
                </p>
                <p>
                  {v.owner_account && !v.has_master ? (
                    <button type="button" data-action="generate" disabled={!!busy} onClick={() => master("generate")}>
                      {t("keys.generate")}
                    </button>
                  ) : null}{" "}
                  {v.has_master ? (
                    <button type="button" data-action="reveal" disabled={!!busy} onClick={() => master("reveal")}>
                      {t("keys.reveal")}
                    </button>
                  ) : null}
                </p>
                {v.has_master ? (
                  <div data-section="export">
                    <label>
                      {t("keys.passphrase")}
                      <input
                        type="password"
                        autocomplete="new-password"
                        data-field="export-pass"
                        value={pass}
                        onInput={(e) => setPass((e.target as HTMLInputElement).value)}
                      />
                    </label>{" "}
                    <button type="button" data-action="export" disabled={!!busy} onClick={exportKeys}>
                      {t("keys.export")}
                    </button>
                    <p class="zv-muted">{t("keys.export_about")}</p>
                  </div>
                ) : null}
              </Section>
            ) : null}

            <Section title={t("keys.import")}>
              <div data-section="import">
                <input
                  type="file"
                  accept=".json,application/json,text/plain"
                  data-field="import-file"
                  onChange={(e) => readFile((e.target as HTMLInputElement).files?.[0])}
                />
                <textarea
                  class="zv-mono"
                  rows={4}
                  style="width:100%"
                  data-field="import-text"
                  placeholder={t("keys.import_placeholder")}
                  value={importText}
                  onInput={(e) => setImportText((e.target as HTMLTextAreaElement).value)}
                />
                <label>
                  {t("keys.passphrase")}
                  <input
                    type="password"
                    autocomplete="off"
                    data-field="import-pass"
                    value={importPass}
                    onInput={(e) => setImportPass((e.target as HTMLInputElement).value)}
                  />
                </label>{" "}
                <label>
                  <input type="checkbox" data-field="force" checked={force} onChange={(e) => setForce((e.target as HTMLInputElement).checked)} />{" "}
                  {t("keys.force")}
                </label>{" "}
                <button type="button" data-action="import" disabled={!!busy || !importText.trim()} onClick={importKeys}>
                  {t("keys.do_import")}
                </button>
              </div>
            </Section>

            {v.members ? (
              <Section title={t("keys.members")}>
                {v.members_error ? <ErrorBox message={v.members_error} /> : null}
                {v.members.length === 0 ? (
                  <p class="zv-muted" data-section="members" data-field="none">
                    {t("keys.no_members")}
                  </p>
                ) : (
                  <table class="zv-table" data-section="members">
                    <thead>
                      <tr>
                        <th>{t("keys.f_member")}</th>
                        <th>{t("keys.f_gen")}</th>
                        <th>{t("keys.f_state")}</th>
                        <th />
                      </tr>
                    </thead>
                    <tbody>
                      {v.members.map((m) => (
                        <tr key={m.member_ref} data-member={m.member_ref} data-state={m.state}>
                          <td>{m.email || m.member_ref}</td>
                          <td>{m.gen}</td>
                          <td data-field="state">{packHas(`keys.mstate.${m.state}`) ? t(`keys.mstate.${m.state}`) : m.state}</td>
                          <td>
                            <button type="button" data-action="show" disabled={!!busy || !v.has_master} onClick={() => member(m, "show")}>
                              {t("keys.show")}
                            </button>{" "}
                            <button
                              type="button"
                              data-action="regen"
                              disabled={!!busy || !v.has_master}
                              onClick={() => window.confirm(t("keys.regen_confirm")) && member(m, "regen")}
                            >
                              {t("keys.regen")}
                            </button>
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
              </Section>
            ) : null}
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("keys", KeysPage);
