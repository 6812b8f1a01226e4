// Settings: application — the program and UI versions (/api/ui-status,
// /api/brand, the UI's build.json), the AI tool that answers "Ask the AI"
// (/api/help/ai), and feedback to the makers with the redacted diagnostics
// shown before anything is sent.
import { useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { safeHref } from "../core/nav";
import { registerPage } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, Time, useApi } from "../core/ui";

interface UIStatus {
  loaded: boolean;
  version: string;
  display: string;
  error: string;
}

interface UIBuild {
  version?: string;
  rev?: number;
  built_at?: number;
  commit?: string;
  mode?: string;
}

function Versions() {
  const status = useApi<UIStatus>("/api/ui-status");
  const brand = useApi<Record<string, string>>("/api/brand");
  const build = useApi<UIBuild>("/build.json");
  return (
    <Section title={t("application.about")}>
      <dl class="zv-kv">
        <ApiView loaded={brand}>
          {(b) => {
            const url = b && b.url ? safeHref(b.url) : undefined;
            return (
              <>
                <dt>{t("application.product")}</dt>
                <dd data-field="product">{b.name}</dd>
                <dt>{t("application.program")}</dt>
                <dd data-field="version">{b.version}</dd>
                {url ? (
                  <>
                    <dt>{t("application.website")}</dt>
                    <dd>
                      <a href={url} target="_blank" rel="noopener noreferrer">
                        {b.url}
                      </a>
                    </dd>
                  </>
                ) : null}
                {b.email ? (
                  <>
                    <dt>{t("application.contact")}</dt>
                    <dd>{b.email}</dd>
                  </>
                ) : null}
                <dt>{t("application.datadir")}</dt>
                <dd>
                  <code>{b.data_dir}</code>
                </dd>
              </>
            );
          }}
        </ApiView>
        <ApiView loaded={status}>
          {(s) => (
            <>
              <dt>{t("application.shown")}</dt>
              <dd data-field="display">{s.display}</dd>
              {s.error ? (
                <>
                  <dt>{t("application.uierror")}</dt>
                  <dd class="zv-error">{s.error}</dd>
                </>
              ) : null}
            </>
          )}
        </ApiView>
        <ApiView loaded={build}>
          {(b) => (
            <>
              <dt>{t("application.uibuild")}</dt>
              <dd>
                {[b.version, b.mode, b.commit ? b.commit.slice(0, 12) : ""].filter(Boolean).join(" · ")}
              </dd>
              <dt>{t("application.builtat")}</dt>
              <dd>
                <Time value={b.built_at} relative={false} />
              </dd>
            </>
          )}
        </ApiView>
      </dl>
    </Section>
  );
}

interface HelpProviders {
  provider: string;
  providers: { id: string; label: string; installed: boolean }[];
}

// The program that answers the help's questions: one of the accepted ones,
// each with whether it is installed, or off.
function HelpAIChoice() {
  const view = useApi<HelpProviders>("/api/help/ai");
  const [state, setState] = useState<{ busy: boolean; error: string; saved: boolean }>({ busy: false, error: "", saved: false });
  const choose = async (id: string) => {
    setState({ busy: true, error: "", saved: false });
    const r = await post("/api/help/ai", { provider: id });
    setState({ busy: false, error: r.kind === "ok" ? "" : r.kind === "absent" ? t("api.absent") : r.message, saved: r.kind === "ok" });
    view.reload();
  };
  return (
    <Section title={t("application.helpai")}>
      <p class="zv-muted">{t("application.helpai_intro")}</p>
      <ApiView loaded={view}>
        {(v) => (
          <div class="zv-choices" role="radiogroup" aria-label={t("application.helpai")} data-field="helpai">
            {[{ id: "", label: t("application.helpai_off"), installed: true }, ...v.providers].map((p) => (
              <label key={p.id || "off"} data-provider={p.id || "off"}>
                <input
                  type="radio"
                  name="zv-helpai"
                  value={p.id}
                  checked={v.provider === p.id}
                  disabled={state.busy}
                  onChange={() => choose(p.id)}
                />
                {p.label}
                {p.id ? (
                  <span class={p.installed ? "zv-ok" : "zv-muted"} data-installed={p.installed ? "yes" : "no"}>
                    {" "}
                    ({p.installed ? t("application.helpai_installed") : t("application.helpai_missing")})
                  </span>
                ) : null}
              </label>
            ))}
          </div>
        )}
      </ApiView>
      {state.saved ? <p class="zv-ok" data-field="helpai-saved">{t("application.helpai_saved")}</p> : null}
      {state.error ? <ErrorBox message={state.error} /> : null}
    </Section>
  );
}

const feedbackTypes = ["idea", "problem", "moment", "other"];

function Feedback() {
  const diag = useApi<{ ok: boolean; diagnostics: string }>("/api/feedback/diagnostics");
  const [type, setType] = useState("idea");
  const [message, setMessage] = useState("");
  const [score, setScore] = useState("");
  const [attach, setAttach] = useState(false);
  const [state, setState] = useState<{ busy: boolean; error: string; sent: boolean }>({ busy: false, error: "", sent: false });
  return (
    <Section title={t("application.feedback")}>
      <ApiView loaded={diag}>
        {(d) => (
          <form
            class="zv-feedback"
            onSubmit={async (e) => {
              e.preventDefault();
              setState({ busy: true, error: "", sent: false });
              const body: Record<string, unknown> = { type, message, diagnostics: attach };
              if (score !== "") body.score = Number(score);
              const r = await post("/api/feedback", body);
              setState({ busy: false, error: r.kind === "ok" ? "" : r.kind === "absent" ? t("api.absent") : r.message, sent: r.kind === "ok" });
              if (r.kind === "ok") setMessage("");
            }}
          >
            <div class="zv-form">
              <label for="zv-fb-type">{t("application.fb_type")}</label>
              <select id="zv-fb-type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
                {feedbackTypes.map((f) => (
                  <option key={f} value={f}>
                    {t(`application.fb_type_${f}`)}
                  </option>
                ))}
              </select>
              <label for="zv-fb-message">{t("application.fb_message")}</label>
              <textarea
                id="zv-fb-message"
                rows={5}
                maxLength={2000}
                value={message}
                onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
              />
              <label for="zv-fb-score">{t("application.fb_score")}</label>
              <input
                id="zv-fb-score"
                type="number"
                min={0}
                max={10}
                value={score}
                onInput={(e) => setScore((e.target as HTMLInputElement).value)}
              />
              <span />
              <label>
                <input type="checkbox" checked={attach} onChange={(e) => setAttach((e.target as HTMLInputElement).checked)} />{" "}
                {t("application.fb_attach")}
              </label>
            </div>
            {attach ? (
              <>
                <p class="zv-muted">{t("application.fb_diag")}</p>
                <pre data-field="diagnostics">{d.diagnostics}</pre>
              </>
            ) : null}
            <p>
              <button type="submit" class="zv-primary" disabled={state.busy || message.trim() === ""}>
                {t("application.fb_send")}
              </button>{" "}
              {state.sent ? <span class="zv-ok">{t("application.fb_sent")}</span> : null}
            </p>
            {state.error ? <ErrorBox message={state.error} /> : null}
          </form>
        )}
      </ApiView>
    </Section>
  );
}

function ApplicationPage() {
  return (
    <div>
      <PageHead title={t("application.title")} />
      <Versions />
      <HelpAIChoice />
      <Feedback />
    </div>
  );
}

registerPage("application", ApplicationPage);
