// The Manager page's company-hub connections (below manager/connections):
// the hub and its providers, the pickers of a provider's projects,
// repositories and channels, the planning source as the project's connector
// mapping (saved on the hub, then published to the team), the mapping's
// status and the sync, push and Slack actions. A team on the default service
// sees why connectors need a hub. The routes carry no secrets: the admin
// connects providers on the hub itself.
import { useState } from "preact/hooks";
import { api, post, projectPath, type ApiResult } from "../core/api";
import { t } from "../core/lang";
import { ApiView, ErrorBox, Section, useApi } from "../core/ui";
import { mappingBody, planningChoices, type Picked, type Provider } from "./managerconnectionsdata";
import { sourceLabel } from "./managersummary";

interface Overview {
  ok: boolean;
  on_hub: boolean;
  team_id: string;
  project_id: string;
  planning_source: string;
  need_hub?: boolean;
  hub?: { name: string; url: string };
  providers?: Provider[];
  mapping?: unknown;
  status?: unknown;
  hub_error?: string;
}

interface Pick {
  key: string;
  name: string;
  private?: boolean;
}

type ListKind = "projects" | "repos" | "channels";

interface Saved {
  planning_source: string;
  shared?: boolean;
  queued?: boolean;
  queued_reason?: string;
  queued_message?: string;
}

function failure(r: ApiResult<unknown>): string {
  return r.kind === "ok" ? "" : r.kind === "absent" ? t("api.absent") : r.message;
}

// One picker: a provider, its list of the kind asked for, one item of it.
function Picker({ project, kind, providers, onPick }: { project: string; kind: ListKind; providers: Provider[]; onPick: (p: Picked | null) => void }) {
  const [provider, setProvider] = useState(providers.length ? providers[0].id : "");
  const [items, setItems] = useState<Pick[] | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const load = async () => {
    setBusy(true);
    setError("");
    const r = await api<{ items: Pick[] }>(projectPath(project, `manager/connections/providers/${encodeURIComponent(provider)}/${kind}`));
    setBusy(false);
    if (r.kind === "ok") setItems(r.data.items);
    else {
      setItems(null);
      setError(failure(r));
    }
    onPick(null);
  };
  return (
    <div class="zv-picker" data-picker={kind}>
      <label>
        {t(`manager.pick_${kind}`)}{" "}
        <select name={`${kind}-provider`} value={provider} onChange={(e) => setProvider((e.target as HTMLSelectElement).value)}>
          {providers.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>{" "}
      <button type="button" data-action={`load-${kind}`} disabled={busy || !provider} onClick={() => void load()}>
        {t("manager.load")}
      </button>{" "}
      {items ? (
        items.length ? (
          <select name={`${kind}-item`} onChange={(e) => {
            const key = (e.target as HTMLSelectElement).value;
            onPick(key ? { provider, key } : null);
          }}>
            <option value="">{t("manager.pick_none")}</option>
            {items.map((x) => (
              <option key={x.key} value={x.key}>
                {x.name || x.key}
                {x.private ? ` (${t("manager.private")})` : ""}
              </option>
            ))}
          </select>
        ) : (
          <span class="zv-muted" data-field={`${kind}-empty`}>
            {t("manager.pick_empty")}
          </span>
        )
      ) : null}
      {error ? <ErrorBox message={error} /> : null}
    </div>
  );
}

function Mapping({ project, v, onSaved }: { project: string; v: Overview; onSaved: () => void }) {
  const providers = v.providers || [];
  const types = planningChoices(providers);
  const [planning, setPlanning] = useState(v.planning_source);
  const [tracker, setTracker] = useState<Picked | null>(null);
  const [repo, setRepo] = useState<Picked | null>(null);
  const [channel, setChannel] = useState<Picked | null>(null);
  const [saved, setSaved] = useState<Saved | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    setError("");
    setSaved(null);
    const body = mappingBody(planning, providers, tracker, repo, channel);
    const r = await api<Saved>(projectPath(project, "manager/connections/mapping"), { method: "PUT", body });
    setBusy(false);
    if (r.kind === "ok") {
      setSaved(r.data);
      onSaved();
    } else setError(failure(r));
  };
  return (
    <form
      data-section="mapping"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h3>{t("manager.planning_source")}</h3>
      <label>
        {t("manager.plan_from")}{" "}
        <select name="planning" value={planning} onChange={(e) => setPlanning((e.target as HTMLSelectElement).value)}>
          <option value="zorvane">{t("manager.src_builtin")}</option>
          {types.map((x) => (
            <option key={x} value={x}>
              {x}
            </option>
          ))}
        </select>
      </label>
      <Picker project={project} kind="projects" providers={providers} onPick={setTracker} />
      <Picker project={project} kind="repos" providers={providers} onPick={setRepo} />
      <Picker project={project} kind="channels" providers={providers} onPick={setChannel} />
      <button type="submit" data-action="save-mapping" disabled={busy}>
        {t("manager.save_mapping")}
      </button>
      {saved ? (
        <p data-field="mapping-saved">
          {t("manager.saved", { source: sourceLabel(saved.planning_source) })}
          {saved.shared === true ? ` ${t("manager.shared")}` : ""}
          {saved.shared === false ? ` ${t("manager.queued", { reason: saved.queued_message || saved.queued_reason || "" })}` : ""}
        </p>
      ) : null}
      {error ? <ErrorBox message={error} /> : null}
    </form>
  );
}

function Actions({ project }: { project: string }) {
  const [done, setDone] = useState("");
  const [error, setError] = useState("");
  const run = async (what: "sync" | "push" | "slack") => {
    setDone("");
    setError("");
    const r = await post(projectPath(project, `manager/connections/${what}`), {});
    if (r.kind === "ok") setDone(t(`manager.done_${what}`));
    else setError(failure(r));
  };
  return (
    <div data-section="connector-actions">
      {(["sync", "push", "slack"] as const).map((what) => (
        <button key={what} type="button" data-action={what} onClick={() => void run(what)}>
          {t(`manager.act_${what}`)}
        </button>
      ))}
      {done ? <p data-field="action-done">{done}</p> : null}
      {error ? <ErrorBox message={error} /> : null}
    </div>
  );
}

export function ManagerConnections({ project, onChanged }: { project: string; onChanged: () => void }) {
  const loaded = useApi<Overview>(projectPath(project, "manager/connections"), {}, [project]);
  return (
    <Section title={t("manager.connections")}>
      <ApiView loaded={loaded}>
        {(v) => (
          <div data-section="connections" data-on-hub={v.on_hub ? "yes" : "no"}>
            {v.need_hub ? (
              <p class="zv-muted" data-field="need-hub">
                {t("manager.need_hub")}
              </p>
            ) : (
              <>
                {v.hub ? (
                  <p data-field="hub">
                    {v.hub.name} · <span class="zv-mono">{v.hub.url}</span>
                  </p>
                ) : null}
                {v.hub_error ? <ErrorBox message={v.hub_error} /> : null}
                {v.providers && v.providers.length ? (
                  <ul data-section="providers">
                    {v.providers.map((p) => (
                      <li key={p.id} data-provider={p.id}>
                        {p.name} <span class="zv-tag">{p.type}</span>
                        {p.uses && p.uses.length ? <span class="zv-muted"> · {p.uses.join(", ")}</span> : null}
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p class="zv-muted" data-field="no-providers">
                    {t("manager.no_providers")}
                  </p>
                )}
                {v.status !== undefined && v.status !== null ? (
                  <pre class="zv-mono" data-field="status" style={{ whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
                    {JSON.stringify(v.status, null, 2)}
                  </pre>
                ) : null}
                {v.providers && v.providers.length ? (
                  <Mapping
                    project={project}
                    v={v}
                    onSaved={() => {
                      loaded.reload();
                      onChanged();
                    }}
                  />
                ) : null}
                <Actions project={project} />
              </>
            )}
          </div>
        )}
      </ApiView>
    </Section>
  );
}
