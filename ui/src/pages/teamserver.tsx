// The Team page's "Server" panel: where the team's realtime traffic runs
// (the default service, or a company hub at its address), whether the
// realtime link to that server is up and how many team events wait in the
// outboxes; for a hub also the hub token (held, until when, the last refusal)
// and the live identity check of the hub (verified, moved, failed) with the
// hub's message. From GET /api/teams/server.
import { t } from "../core/lang";
import { ApiView, Section, Time, useApi } from "../core/ui";

export interface TeamServerRecord {
  team_id: string;
  hub_id: string;
  name: string;
  web_url: string;
  nats_url: string;
  fingerprint: string;
  [key: string]: unknown;
}

export interface TeamServerView {
  ok: boolean;
  team_id: string;
  mode: string;
  outbox_pending: number;
  connected: boolean;
  server?: TeamServerRecord;
  status?: string;
  moved_to?: string;
  last_error?: string;
  token_held?: boolean;
  token_expires_at?: string;
  identity?: string;
  identity_error?: string;
}

const identities = ["verified", "moved", "failed"];

function HubRows({ v }: { v: TeamServerView }) {
  const s = v.server;
  const identity = identities.includes(v.identity ?? "") ? (v.identity as string) : "failed";
  return (
    <>
      <dt>{t("teamserver.f_hub")}</dt>
      <dd data-field="hub">
        {s?.name || s?.hub_id} <span class="zv-muted zv-mono">{s?.hub_id}</span>
      </dd>
      <dt>{t("teamserver.f_address")}</dt>
      <dd data-field="address" class="zv-mono">
        {s?.web_url}
      </dd>
      {s?.fingerprint ? (
        <>
          <dt>{t("teamserver.f_fingerprint")}</dt>
          <dd data-field="fingerprint" class="zv-mono">
            {s.fingerprint}
          </dd>
        </>
      ) : null}
      <dt>{t("teamserver.f_token")}</dt>
      <dd data-field="token" data-state={v.token_held ? "held" : "none"}>
        {v.token_held ? (
          <>
            {t("teamserver.token_held")} <Time value={v.token_expires_at} relative={false} />
          </>
        ) : (
          t("teamserver.token_none")
        )}
      </dd>
      {v.last_error ? (
        <>
          <dt>{t("teamserver.f_last_error")}</dt>
          <dd data-field="last-error">{v.last_error}</dd>
        </>
      ) : null}
      <dt>{t("teamserver.f_identity")}</dt>
      <dd data-field="identity" data-state={identity}>
        {t(`teamserver.identity_${identity}`)}
        {identity === "moved" && v.moved_to ? (
          <>
            {" "}
            <span class="zv-mono" data-field="moved-to">
              {v.moved_to}
            </span>
          </>
        ) : null}
        {identity === "failed" && v.identity_error ? (
          <>
            {" "}
            <span class="zv-muted" data-field="identity-error">
              ({v.identity_error})
            </span>
          </>
        ) : null}
      </dd>
    </>
  );
}

export function TeamServerPanel({ team }: { team: string }) {
  const loaded = useApi<TeamServerView>("/api/teams/server", { query: { team_id: team } }, [team], 15000);
  return (
    <Section title={t("teamserver.title")}>
      <ApiView loaded={loaded}>
        {(v) => {
          const hub = v.mode === "hub";
          return (
            <dl data-section="server" data-mode={hub ? "hub" : "default"}>
              <dt>{t("teamserver.f_mode")}</dt>
              <dd data-field="mode">{hub ? t("teamserver.mode_hub") : t("teamserver.mode_default")}</dd>
              {hub ? <HubRows v={v} /> : null}
              <dt>{t("teamserver.f_link")}</dt>
              <dd data-field="link" data-state={v.connected ? "up" : "down"}>
                {v.connected ? t("teamserver.link_up") : t("teamserver.link_down")}
              </dd>
              <dt>{t("teamserver.f_outbox")}</dt>
              <dd data-field="outbox">{t("teamserver.outbox", { count: v.outbox_pending })}</dd>
            </dl>
          );
        }}
      </ApiView>
    </Section>
  );
}
