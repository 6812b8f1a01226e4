// Settings: organisation cloud. The platform link of this PC: whether it is
// paired and with which organisation and device, the state of its connection,
// the persons signed in here, a "Sign in" that asks the daemon for the cloud's
// sign-in address and opens it in a new tab, and, while not paired, the two
// ways to pair (the `pair` command, or "Pair this PC" when a pairing package
// lies next to the program).
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { registerPage } from "../core/registry";
import { ApiView, CopyButton, ErrorBox, PageHead, Section, useApi } from "../core/ui";

interface Person {
  account_id: number;
  name: string;
}

interface LinkStatus {
  state: string;
  error: string;
  key: string;
  device_id?: string;
  org_id?: number;
  base_url?: string;
  persons: Person[] | null;
  package?: boolean;
}

const states = ["unpaired", "offline", "online", "revoked", "halted"];

function stateText(s: string): string {
  return states.includes(s) ? t(`cloud.state_${s}`) : s;
}

function Pairing({ v }: { v: LinkStatus }) {
  const cmd = "zorvane pair <code> --base https://…";
  return (
    <Section title={t("cloud.pair_title")}>
      <p>{t("cloud.pair_about")}</p>
      <p data-field="pair-command">
        <code class="zv-mono">{cmd}</code> <CopyButton text={cmd} />
      </p>
      {v.package ? (
        <form method="post" action="/pair/start" data-section="pair-browser">
          <p>{t("cloud.pair_browser")}</p>
          <button type="submit" data-action="pair">
            {t("cloud.pair_button")}
          </button>
        </form>
      ) : null}
    </Section>
  );
}

function CloudPage() {
  const loaded = useApi<LinkStatus>("/api/pf/status", {}, [], 5000);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const signIn = async () => {
    setBusy(true);
    setError("");
    // The tab is opened before the answer so that the browser allows it.
    const tab = window.open("", "_blank");
    const r = await post<{ ok: boolean; url: string }>("/api/pf/login", {});
    setBusy(false);
    if (r.kind === "ok" && /^https?:\/\//i.test(r.data.url)) {
      if (tab) {
        tab.opener = null;
        tab.location.href = r.data.url;
      } else window.open(r.data.url, "_blank", "noopener");
    } else {
      if (tab) tab.close();
      setError(r.kind === "ok" ? t("cloud.no_url") : r.kind === "absent" ? t("api.absent") : r.message);
    }
    loaded.reload();
  };
  return (
    <div class="zv-cloud">
      <PageHead title={t("cloud.title")} />
      <p class="zv-muted">{t("cloud.about")}</p>
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={loaded}>
        {(v) => {
          const persons = v.persons ?? [];
          const paired = v.state !== "unpaired";
          return (
            <>
              <Section title={t("cloud.link")}>
                <dl data-section="link">
                  <dt>{t("cloud.f_state")}</dt>
                  <dd data-field="state" data-state={v.state}>
                    {stateText(v.state)}
                  </dd>
                  {paired ? (
                    <>
                      <dt>{t("cloud.f_org")}</dt>
                      <dd data-field="org">{String(v.org_id ?? "")}</dd>
                      <dt>{t("cloud.f_device")}</dt>
                      <dd data-field="device" class="zv-mono">
                        {v.device_id}
                      </dd>
                      <dt>{t("cloud.f_cloud")}</dt>
                      <dd data-field="base" class="zv-mono">
                        {v.base_url}
                      </dd>
                    </>
                  ) : null}
                  <dt>{t("cloud.f_key")}</dt>
                  <dd data-field="key" class="zv-mono">
                    {v.key}
                  </dd>
                  {v.error ? (
                    <>
                      <dt>{t("cloud.f_error")}</dt>
                      <dd data-field="error">{v.error}</dd>
                    </>
                  ) : null}
                </dl>
              </Section>
              {paired ? (
                <Section title={t("cloud.persons")}>
                  {persons.length === 0 ? (
                    <p class="zv-muted" data-section="persons" data-field="none">
                      {t("cloud.no_persons")}
                    </p>
                  ) : (
                    <ul data-section="persons">
                      {persons.map((p) => (
                        <li key={p.account_id} data-person={String(p.account_id)}>
                          {p.name || t("cloud.unnamed")} <span class="zv-muted">#{p.account_id}</span>
                        </li>
                      ))}
                    </ul>
                  )}
                  <button type="button" data-action="signin" disabled={busy || v.state !== "online"} onClick={signIn}>
                    {t("cloud.signin")}
                  </button>
                  {v.state !== "online" ? <p class="zv-muted">{t("cloud.signin_online")}</p> : null}
                </Section>
              ) : (
                <Pairing v={v} />
              )}
            </>
          );
        }}
      </ApiView>
    </div>
  );
}

registerPage("cloud", CloudPage);
