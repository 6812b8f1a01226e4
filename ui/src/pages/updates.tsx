// Settings: updates — the program's versions, the update policy, the
// announced updates (/api/updates) and the self-update of the program with
// its stage (/api/self-update). Without a notice the page says so: a build
// that knows no update service never announces anything.
import { useState } from "preact/hooks";
import { api, post } from "../core/api";
import { t } from "../core/lang";
import { safeHref } from "../core/nav";
import { registerPage } from "../core/registry";
import { ApiView, ErrorBox, Num, PageHead, ProgressBar, Section, Time, useApi } from "../core/ui";

interface SelfUpdateView {
  supported: boolean;
  reason: string;
  build: string;
  running: boolean;
  stage: string;
  error: string;
  target: string;
  prev_available?: boolean;
}

interface UpdateItem {
  kind: string;
  current: string;
  available: string;
  update: boolean;
  mandatory: boolean;
  action: string;
  notes?: string;
  notes_url?: string;
  id?: string;
  size?: number;
  url?: string;
}

interface UpdatesView {
  policy: string;
  program: string;
  display: string;
  active: { ui: string; ui_id: string; lang: string };
  items: UpdateItem[] | null;
  error: string;
  build: string;
  ui_build: Record<string, unknown> | null;
  self_update: SelfUpdateView;
  checked_at?: string;
}

const stages = ["downloading", "verifying", "installing", "restarting"];

// The share of the update done when a stage begins.
export function stageFraction(stage: string): number | undefined {
  const i = stages.indexOf(stage);
  return i < 0 ? undefined : (i + 1) / (stages.length + 1);
}

type Outcome = { busy: boolean; error: string; note: string };
const idle: Outcome = { busy: false, error: "", note: "" };

function SelfUpdate({ view, item, reload }: { view: SelfUpdateView; item?: UpdateItem; reload: () => void }) {
  const [state, setState] = useState<Outcome>(idle);
  const offered = !!item && item.update && item.action === "self_update";
  const run = async (path: string, note: (d: Record<string, unknown>) => string) => {
    setState({ busy: true, error: "", note: "" });
    const r = await post<Record<string, unknown>>(path);
    if (r.kind === "ok") setState({ busy: false, error: "", note: note(r.data) });
    else setState({ busy: false, error: r.kind === "absent" ? t("api.absent") : r.message, note: "" });
    reload();
  };
  return (
    <Section title={t("updates.self")}>
      <dl class="zv-kv">
        <dt>{t("updates.build")}</dt>
        <dd data-field="build">{view.build ? <code>{view.build}</code> : "—"}</dd>
        <dt>{t("updates.supported")}</dt>
        <dd data-field="supported">{view.supported ? t("updates.yes") : t(`updates.reason_${view.reason || "other"}`)}</dd>
        {view.target ? (
          <>
            <dt>{t("updates.target")}</dt>
            <dd>
              <code>{view.target}</code>
            </dd>
          </>
        ) : null}
      </dl>
      {view.running ? (
        <div data-field="stage" data-stage={view.stage}>
          <p>{t(`updates.stage_${view.stage}`)}</p>
          <ProgressBar fraction={stageFraction(view.stage)} label={t(`updates.stage_${view.stage}`)} />
        </div>
      ) : null}
      {!view.running && view.stage === "failed" ? (
        <div data-field="stage" data-stage="failed">
          <p>{t("updates.stage_failed")}</p>
          <ErrorBox message={view.error} />
        </div>
      ) : null}
      {view.prev_available ? <p class="zv-muted">{t("updates.prev")}</p> : null}
      <p>
        <button
          type="button"
          class="zv-primary"
          data-action="install"
          disabled={state.busy || view.running || !view.supported || !offered}
          onClick={() => run("/api/self-update", () => "")}
        >
          {t("updates.install")}
        </button>{" "}
        <button type="button" data-action="reveal" disabled={state.busy} onClick={() => run("/api/self-update/reveal", (d) => t("updates.revealed", { folder: String(d.folder ?? "") }))}>
          {t("updates.reveal")}
        </button>
      </p>
      {!offered ? <p class="zv-muted">{t("updates.no_program")}</p> : null}
      {state.note ? <p class="zv-ok">{state.note}</p> : null}
      {state.error ? <ErrorBox message={state.error} /> : null}
    </Section>
  );
}

function Announced({ view, reload }: { view: UpdatesView; reload: () => void }) {
  const [state, setState] = useState<Outcome>(idle);
  const items = view.items ?? [];
  const apply = async () => {
    setState({ busy: true, error: "", note: "" });
    const r = await post("/api/updates/apply", { kind: "ui" });
    setState({ busy: false, error: r.kind === "ok" ? "" : r.kind === "absent" ? t("api.absent") : r.message, note: "" });
    reload();
  };
  return (
    <Section title={t("updates.announced")}>
      <p class="zv-muted" data-field="checked">
        {view.checked_at ? (
          <>
            {t("updates.checked")} <Time value={view.checked_at} />
          </>
        ) : (
          t("updates.never_checked")
        )}
      </p>
      {items.length === 0 ? (
        <p data-field="no-items">{t("updates.none")}</p>
      ) : (
        <table class="zv-table" data-field="items">
          <thead>
            <tr>
              <th>{t("updates.kind")}</th>
              <th>{t("updates.current")}</th>
              <th>{t("updates.available")}</th>
              <th>{t("updates.size")}</th>
              <th>{t("updates.notes")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {items.map((it, i) => {
              const link = it.notes_url ? safeHref(it.notes_url) : undefined;
              return (
                <tr key={i} data-kind={it.kind} data-update={String(it.update)}>
                  <td>
                    {t(it.kind === "program" ? "updates.kind_program" : it.kind === "ui" ? "updates.kind_ui" : "updates.kind_other")}
                    {it.mandatory ? <strong> · {t("updates.mandatory")}</strong> : null}
                  </td>
                  <td>{it.current}</td>
                  <td>{it.available}</td>
                  <td>{it.size ? <Num value={it.size} /> : null}</td>
                  <td>
                    {it.notes ?? ""}
                    {link ? (
                      <>
                        {" "}
                        <a href={link} target="_blank" rel="noopener noreferrer">
                          {t("updates.more")}
                        </a>
                      </>
                    ) : null}
                  </td>
                  <td>
                    {it.kind === "ui" ? (
                      it.update ? (
                        <button type="button" data-action="apply" disabled={state.busy} onClick={apply}>
                          {t("updates.apply")}
                        </button>
                      ) : (
                        <span class="zv-muted">{t("updates.uptodate")}</span>
                      )
                    ) : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {view.error ? (
        <p data-field="last-error">
          {t("updates.last_error")} <span class="zv-error">{view.error}</span>
        </p>
      ) : null}
      {state.error ? <ErrorBox message={state.error} /> : null}
    </Section>
  );
}

function Policy({ view, reload }: { view: UpdatesView; reload: () => void }) {
  const [error, setError] = useState("");
  return (
    <Section title={t("updates.policy")}>
      <div class="zv-form">
        <label for="zv-upd-policy">{t("updates.policy")}</label>
        <select
          id="zv-upd-policy"
          value={view.policy}
          onChange={async (e) => {
            const policy = (e.target as HTMLSelectElement).value;
            const r = await api("/api/updates/policy", { method: "PUT", body: { policy } });
            setError(r.kind === "ok" ? "" : r.kind === "absent" ? t("api.absent") : r.message);
            reload();
          }}
        >
          <option value="auto">{t("updates.policy_auto")}</option>
          <option value="manual">{t("updates.policy_manual")}</option>
        </select>
      </div>
      <p class="zv-muted">{t("updates.policy_help")}</p>
      {error ? <ErrorBox message={error} /> : null}
    </Section>
  );
}

function UpdatesPage() {
  // Polled once a second while an update runs, so its stage stays current.
  const loaded = useApi<UpdatesView>("/api/updates", {}, [], (r) => (r && r.kind === "ok" && r.data.self_update.running ? 1000 : 0));
  return (
    <div>
      <PageHead title={t("updates.title")} />
      <ApiView loaded={loaded}>
        {(v) => (
          <>
            <Section title={t("updates.versions")}>
              <dl class="zv-kv">
                <dt>{t("updates.program")}</dt>
                <dd data-field="display">{v.display}</dd>
                <dt>{t("updates.program_version")}</dt>
                <dd data-field="program">{v.program}</dd>
                <dt>{t("updates.ui")}</dt>
                <dd data-field="ui">{[v.active.ui, v.active.ui_id].filter(Boolean).join(" · ") || "—"}</dd>
              </dl>
            </Section>
            <Policy view={v} reload={loaded.reload} />
            <SelfUpdate view={v.self_update} item={(v.items ?? []).find((i) => i.kind === "program")} reload={loaded.reload} />
            <Announced view={v} reload={loaded.reload} />
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("updates", UpdatesPage);
