// Review: what the project's review gate holds for a member's decision. Each
// pending item shows its agent, time and summary; a held write its diff
// (the file as it is now beside the held content, each side cut to 200
// lines), a plan its text, a commit its message and paths. Approve applies a
// held write once (or makes the commit, or lets the agent write for 8 hours
// after a plan); Reject drops the item with an optional reason. The level of
// the project ("none", "plan", "write", "commit") stands above the list.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";

interface ReviewItem {
  id: string;
  kind: string;
  path: string;
  agent: string;
  at: string;
  summary: string;
  diff?: { before: string; after: string };
  message?: string;
  paths?: string[];
  plan?: string;
}

interface ReviewsView {
  ok: boolean;
  pending: ReviewItem[] | null;
  policy: string;
}

interface DecisionAnswer {
  ok: boolean;
  applied: boolean;
  message?: string;
}

interface VerifyView {
  configured: boolean;
  command: string;
  hash: string;
  approved: boolean;
}

const route = "/api/teams/reviews";
const levels = ["none", "plan", "write", "commit"];
// The kinds of held items: writes and commits, file operations, and the
// person-only requests (archive, journal deletes) of callers without a session.
const kinds = ["write", "plan", "commit", "delete", "move", "copy", "archive", "journal_delete"];

function Item({ project, item, done }: { project: string; item: ReviewItem; done: (text: string, failed: boolean) => void }) {
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const decide = async (approve: boolean) => {
    setBusy(true);
    const body = { project, id: item.id, reason: approve ? "" : reason };
    const r = await post<DecisionAnswer>(`${route}/${approve ? "approve" : "reject"}`, body);
    setBusy(false);
    if (r.kind === "ok") done(approve ? (item.kind === "plan" ? t("review.plan_approved") : t("review.approved")) : t("review.rejected"), false);
    else if (r.kind === "error" && r.code === "stale") done(t("review.not_applied", { why: r.message }), true);
    else done(r.kind === "absent" ? t("api.absent") : r.message, true);
  };
  return (
    <li class="zv-card" data-review={item.id} data-kind={item.kind}>
      <p>
        <span class="zv-tag" data-field="kind">
          {kinds.includes(item.kind) ? t(`review.k_${item.kind}`) : item.kind}
        </span>{" "}
        <strong data-field="agent">{item.agent}</strong> <Time value={item.at} />
      </p>
      <p data-field="summary">{item.summary}</p>
      {item.diff ? (
        <div class="zv-diff" data-field="diff">
          <div>
            <h4>{t("review.before")}</h4>
            <pre class="zv-mono" data-side="before">
              {item.diff.before || t("review.no_file")}
            </pre>
          </div>
          <div>
            <h4>{t("review.after")}</h4>
            <pre class="zv-mono" data-side="after">
              {item.diff.after}
            </pre>
          </div>
        </div>
      ) : null}
      {item.plan ? <pre data-field="plan">{item.plan}</pre> : null}
      {item.kind === "commit" ? (
        <p data-field="commit">
          <span class="zv-mono">{item.message}</span>
          <span class="zv-muted"> · {(item.paths ?? []).join(", ") || t("review.all_files")}</span>
        </p>
      ) : null}
      <div class="zv-form">
        <button type="button" data-action="approve" disabled={busy} onClick={() => decide(true)}>
          {t("review.approve")}
        </button>{" "}
        <input
          type="text"
          data-field="reason"
          placeholder={t("review.reason")}
          value={reason}
          onInput={(e) => setReason((e.target as HTMLInputElement).value)}
        />{" "}
        <button type="button" data-action="reject" disabled={busy} onClick={() => decide(false)}>
          {t("review.reject")}
        </button>
      </div>
    </li>
  );
}

function VerifyCommand({ project }: { project: string }) {
  const path = `/api/project/${encodeURIComponent(project)}/verify-command`;
  const loaded = useApi<VerifyView>(path, {}, [project], 15000);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const approve = async (hash: string) => {
    setBusy(true);
    const r = await post<VerifyView>(path, { hash });
    setBusy(false);
    setError(r.kind === "ok" ? "" : r.kind === "absent" ? t("api.absent") : r.message);
    loaded.reload();
  };
  return (
    <Section title={t("review.v_title")}>
      <ApiView loaded={loaded}>
        {(v) =>
          !v.configured ? (
            <p class="zv-muted" data-section="verify" data-field="none">
              {t("review.v_none")}
            </p>
          ) : (
            <div data-section="verify" data-state={v.approved ? "approved" : "pending"}>
              <p class="zv-muted">{t("review.v_about")}</p>
              <pre class="zv-mono" data-field="command">
                {v.command}
              </pre>
              {v.approved ? (
                <p data-field="verify-state">{t("review.v_approved")}</p>
              ) : (
                <div class="zv-form">
                  <p data-field="verify-state">{t("review.v_pending")}</p>
                  <button type="button" data-action="approve-verify" disabled={busy} onClick={() => approve(v.hash)}>
                    {t("review.v_approve")}
                  </button>
                </div>
              )}
              {error ? <ErrorBox message={error} /> : null}
            </div>
          )
        }
      </ApiView>
    </Section>
  );
}

function ReviewPage({ project }: PageProps) {
  const loaded = useApi<ReviewsView>(route, { query: { project } }, [project], 15000);
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  const done = (text: string, failed: boolean) => {
    setNote(failed ? "" : text);
    setError(failed ? text : "");
    loaded.reload();
  };
  return (
    <div class="zv-review">
      <PageHead title={t("review.title")} />
      <p class="zv-muted">{t("review.about")}</p>
      {note ? <p data-field="result">{note}</p> : null}
      {error ? <ErrorBox message={error} /> : null}
      <ApiView loaded={loaded}>
        {(v) => {
          const rows = v.pending ?? [];
          return (
            <>
              <p data-field="policy">
                {t("review.level", { level: levels.includes(v.policy) ? t(`review.l_${v.policy}`) : v.policy })}
              </p>
              <Section title={t("review.pending")}>
                {rows.length === 0 ? (
                  <p class="zv-muted" data-section="reviews" data-field="none">
                    {t("review.none")}
                  </p>
                ) : (
                  <ul class="zv-list" data-section="reviews">
                    {rows.map((r) => (
                      <Item key={r.id} project={project} item={r} done={done} />
                    ))}
                  </ul>
                )}
              </Section>
            </>
          );
        }}
      </ApiView>
      <VerifyCommand project={project} />
    </div>
  );
}

registerPage("review", ReviewPage);
