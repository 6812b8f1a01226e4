// Settings: appearance — theme (with a live preview), sidebar side, how the
// sidebar lists the projects, and the language.
import { useEffect, useState } from "preact/hooks";
import { currentLang, langCodes, setLang, t } from "../core/lang";
import {
  layoutPref,
  onPrefChange,
  setPref,
  shownTheme,
  sidePref,
  themePref,
  type Layout,
  type Side,
  type Theme,
} from "../core/prefs";
import { registerPage } from "../core/registry";
import { ErrorBox, PageHead, ProgressBar, Section } from "../core/ui";

function Choices<V extends string>({
  name,
  value,
  options,
  onChange,
}: {
  name: string;
  value: V;
  options: V[];
  onChange: (v: V) => void;
}) {
  return (
    <div class="zv-choices" role="radiogroup" aria-label={t(`appearance.${name}`)}>
      {options.map((o) => (
        <label key={o}>
          <input type="radio" name={name} value={o} checked={value === o} onChange={() => onChange(o)} />
          {t(`appearance.${name}_${o}`)}
        </label>
      ))}
    </div>
  );
}

function languageName(code: string): string {
  try {
    const names = new Intl.DisplayNames([code], { type: "language" });
    const n = names.of(code);
    return n ? n.charAt(0).toLocaleUpperCase(code) + n.slice(1) : code;
  } catch {
    return code;
  }
}

function Preview({ theme }: { theme: "light" | "dark" }) {
  return (
    <div class="zv-preview-card" data-preview={theme}>
      <strong>{t(`appearance.theme_${theme}`)}</strong>
      <p class="zv-muted">{t("appearance.preview_text")}</p>
      <ProgressBar fraction={0.6} label={t("appearance.preview")} />
      <p>
        <button type="button" class="zv-primary" tabIndex={-1}>
          {t("appearance.preview_button")}
        </button>{" "}
        <code>query("Greet")</code>
      </p>
      <div class="zv-error">{t("appearance.preview_error")}</div>
    </div>
  );
}

function AppearancePage() {
  const [theme, setTheme] = useState<Theme>(themePref());
  const [side, setSide] = useState<Side>(sidePref());
  const [layout, setLayout] = useState<Layout>(layoutPref());
  const [lang, setLangState] = useState(currentLang());
  const [error, setError] = useState("");
  const [shown, setShown] = useState(shownTheme());

  useEffect(
    () =>
      onPrefChange(() => {
        setTheme(themePref());
        setShown(shownTheme());
        setSide(sidePref());
        setLayout(layoutPref());
      }),
    [],
  );

  const save = async (key: string, value: string) => setError(await setPref(key, value));

  return (
    <div>
      <PageHead title={t("appearance.title")} />
      {error ? <ErrorBox message={error} /> : null}
      <Section title={t("appearance.theme")}>
        <Choices name="theme" value={theme} options={["system", "light", "dark"]} onChange={(v) => save("theme", v)} />
        <p class="zv-muted">{t("appearance.theme_hint")}</p>
        <div class="zv-preview" data-shown={shown}>
          <Preview theme={shown} />
          <Preview theme={shown === "dark" ? "light" : "dark"} />
        </div>
      </Section>
      <Section title={t("appearance.side")}>
        <Choices name="side" value={side} options={["left", "right"]} onChange={(v) => save("side", v)} />
      </Section>
      <Section title={t("appearance.projects")}>
        <Choices
          name="projects"
          value={layout}
          options={["linked", "split", "header"]}
          onChange={(v) => save("projects", v)}
        />
      </Section>
      <Section title={t("appearance.language")}>
        <select
          aria-label={t("appearance.language")}
          data-field="lang"
          value={lang}
          onChange={async (e) => {
            const code = (e.target as HTMLSelectElement).value;
            const r = await setLang(code);
            setLangState(currentLang());
            setError(r.ok ? "" : r.message);
          }}
        >
          {langCodes().map((c) => (
            <option key={c} value={c}>
              {languageName(c)}
            </option>
          ))}
        </select>
      </Section>
    </div>
  );
}

registerPage("appearance", AppearancePage);
