// Work: claims. The live claims of the project (this machine's and, on a team
// project, the other machines'), who holds each on which paths until when,
// the pairs of claims that overlap, and a button that releases a claim.
// Claims are advisory: they never block an edit, they only tell.
import { useState } from "preact/hooks";
import { post, projectPath } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";

export interface Claim {
  id: string;
  paths: string[];
  agent?: string;
  session?: string;
  note?: string;
  machine?: string;
  since: string;
  until: string;
  team?: boolean;
  source: string;
  holder?: string;
}

interface Overlap {
  a: string;
  a_claim: string;
  b: string;
  b_claim: string;
  text: string;
}

interface ClaimsView {
  claims: Claim[] | null;
  team: Claim[] | null;
  count: number;
  overlaps: Overlap[] | null;
  advisory: boolean;
}

function owner(c: Claim): string {
  if (c.source === "team" && c.holder) return c.holder;
  return c.agent || c.session || "—";
}

function paths(c: Claim): string {
  return c.paths.map((p) => (p === "/" ? t("claims.whole") : p)).join(", ");
}

function ClaimsPage({ project }: PageProps) {
  const loaded = useApi<ClaimsView>(projectPath(project, "claims"), {}, [project], 15000);
  const [busy, setBusy] = useState("");
  const [error, setError] = useState("");
  const release = async (id: string) => {
    setBusy(id);
    setError("");
    const r = await post(projectPath(project, "claim/release"), { id });
    setBusy("");
    if (r.kind === "ok") loaded.reload();
    else setError(r.kind === "absent" ? t("api.absent") : r.message);
  };
  return (
    <div class="zv-claims">
      <PageHead title={t("claims.title")} />
      <p class="zv-muted">{t("claims.advisory")}</p>
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={loaded}>
        {(v) => {
          const rows = [...(v.claims ?? []), ...(v.team ?? [])];
          const overlaps = v.overlaps ?? [];
          return (
            <>
              <Section title={t("claims.live")}>
                {rows.length === 0 ? (
                  <p class="zv-muted" data-section="claims" data-field="none">
                    {t("claims.none")}
                  </p>
                ) : (
                  <table class="zv-table" data-section="claims">
                    <thead>
                      <tr>
                        <th>{t("claims.f_owner")}</th>
                        <th>{t("claims.f_paths")}</th>
                        <th>{t("claims.f_since")}</th>
                        <th>{t("claims.f_until")}</th>
                        <th>{t("claims.f_note")}</th>
                        <th />
                      </tr>
                    </thead>
                    <tbody>
                      {rows.map((c) => (
                        <tr key={c.id} data-claim={c.id} data-source={c.source}>
                          <td data-field="owner">
                            {owner(c)}
                            {c.source === "team" ? <span class="zv-tag"> {t("claims.team")}</span> : null}
                            {c.machine ? <span class="zv-muted zv-mono"> · {c.machine}</span> : null}
                          </td>
                          <td data-field="paths" class="zv-mono">
                            {paths(c)}
                          </td>
                          <td>
                            <Time value={c.since} />
                          </td>
                          <td>
                            <Time value={c.until} />
                          </td>
                          <td data-field="note">{c.note || ""}</td>
                          <td>
                            {c.source === "local" ? (
                              <button type="button" data-action="release" disabled={busy === c.id} onClick={() => release(c.id)}>
                                {t("claims.release")}
                              </button>
                            ) : null}
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
              </Section>
              <Section title={t("claims.overlaps")}>
                {overlaps.length === 0 ? (
                  <p class="zv-muted" data-section="overlaps" data-field="none">
                    {t("claims.no_overlaps")}
                  </p>
                ) : (
                  <ul data-section="overlaps">
                    {overlaps.map((o) => (
                      <li key={`${o.a_claim}|${o.b_claim}`} data-pair={`${o.a_claim}|${o.b_claim}`}>
                        {o.text}
                      </li>
                    ))}
                  </ul>
                )}
              </Section>
            </>
          );
        }}
      </ApiView>
    </div>
  );
}

registerPage("claims", ClaimsPage);
