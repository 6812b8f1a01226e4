// Code: project settings. The project's folder, its include and exclude
// lists with add and remove (each change re-indexes the project), rename and
// move (a folder picked from the folder browser), and making the project the
// active one. A refusal of the daemon is shown with its own text.
import { useState } from "preact/hooks";
import { post, projectPath, type ApiResult } from "../core/api";
import { t } from "../core/lang";
import { indexingChanged, projectName, refreshProjects } from "../core/projects";
import { registerPage, type PageProps } from "../core/registry";
import { ApiView, ErrorBox, PageHead, Section, useApi } from "../core/ui";
import { FolderBrowser } from "./projectsfolders";

interface Config {
  root: string;
  include: string[] | null;
  exclude: string[] | null;
  ui_lang: string;
}

function failure(r: ApiResult<unknown>): string {
  if (r.kind === "ok") return "";
  return r.kind === "absent" ? t("api.absent") : r.message;
}

function ListEditor({
  which,
  items,
  busy,
  onAdd,
  onRemove,
}: {
  which: "include" | "exclude";
  items: string[];
  busy: boolean;
  onAdd: (v: string) => Promise<boolean>;
  onRemove: (v: string) => void;
}) {
  const [value, setValue] = useState("");
  return (
    <div data-section={which}>
      {items.length === 0 ? (
        <p class="zv-muted" data-field="none">
          {t("projectsettings.empty")}
        </p>
      ) : (
        <ul class="zv-list-edit">
          {items.map((e, i) => (
            <li key={`${i}|${e}`} data-entry={e}>
              <span class="zv-mono">{e === "*" ? t("projectsettings.whole") : e || "—"}</span>
              <button type="button" data-action="remove" disabled={busy} onClick={() => onRemove(e)}>
                {t("projectsettings.remove")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <form
        class="zv-inline-form"
        onSubmit={async (ev) => {
          ev.preventDefault();
          if (await onAdd(value)) setValue("");
        }}
      >
        <input
          type="text"
          name={`${which}-entry`}
          value={value}
          spellcheck={false}
          placeholder={t(`projectsettings.${which}_placeholder`)}
          onInput={(ev) => setValue((ev.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit" data-action="add" disabled={busy}>
          {t("projectsettings.add")}
        </button>
      </form>
    </div>
  );
}

function ProjectSettingsPage({ project }: PageProps) {
  const loaded = useApi<Config>(projectPath(project, "config"), {}, [project]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [name, setName] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);

  const send = async (sub: string, body: unknown): Promise<ApiResult<Record<string, unknown>>> => {
    setBusy(true);
    setError("");
    setNote("");
    const r = await post<Record<string, unknown>>(projectPath(project, sub), body);
    setBusy(false);
    if (r.kind !== "ok") setError(failure(r));
    return r;
  };
  const change = async (sub: string, path: string): Promise<boolean> => {
    const r = await send(sub, { path });
    if (r.kind !== "ok") return false;
    if (r.data && r.data.msg === "already present") setNote(t("projectsettings.already"));
    else setNote(t("projectsettings.reindexing"));
    loaded.reload();
    indexingChanged();
    return true;
  };
  const edit = async (body: { name?: string; path?: string }) => {
    const r = await send("edit", body);
    if (r.kind !== "ok") return;
    setNote(r.data && r.data.moved ? t("projectsettings.moved") : r.data && r.data.unchanged ? t("projectsettings.unchanged") : t("projectsettings.renamed"));
    setPicking(false);
    setName(null);
    loaded.reload();
    refreshProjects();
  };
  const activate = async () => {
    const r = await send("activate", {});
    if (r.kind === "ok") setNote(t("projectsettings.activated"));
  };

  return (
    <div class="zv-projectsettings">
      <PageHead title={t("projectsettings.title")} />
      {error ? <ErrorBox message={error} /> : null}
      {note ? (
        <p class="zv-note" data-field="note">
          {note}
        </p>
      ) : null}
      <ApiView loaded={loaded}>
        {(c) => (
          <>
            <Section title={t("projectsettings.project")}>
              <dl class="zv-kv">
                <dt>{t("projectsettings.folder")}</dt>
                <dd class="zv-mono" data-field="root">
                  {c.root}
                </dd>
              </dl>
              <form
                class="zv-inline-form"
                onSubmit={(ev) => {
                  ev.preventDefault();
                  edit({ name: name ?? projectName(project) });
                }}
              >
                <input
                  type="text"
                  name="name"
                  aria-label={t("projectsettings.name")}
                  value={name ?? projectName(project)}
                  onInput={(ev) => setName((ev.currentTarget as HTMLInputElement).value)}
                />
                <button type="submit" data-action="rename" disabled={busy}>
                  {t("projectsettings.rename")}
                </button>
              </form>
              <div class="zv-controls">
                <button type="button" data-action="move" disabled={busy} onClick={() => setPicking(!picking)}>
                  {t("projectsettings.move")}
                </button>
                <button type="button" data-action="activate" disabled={busy} onClick={activate}>
                  {t("projectsettings.activate")}
                </button>
              </div>
              {picking ? <FolderBrowser start={c.root} chooseLabel={t("projectsettings.move_here")} busy={busy} onChoose={(path) => edit({ path })} /> : null}
            </Section>
            <Section title={t("projectsettings.include")}>
              <ListEditor which="include" items={c.include ?? []} busy={busy} onAdd={(v) => change("path-add", v)} onRemove={(v) => change("path-remove", v)} />
            </Section>
            <Section title={t("projectsettings.exclude")}>
              <ListEditor which="exclude" items={c.exclude ?? []} busy={busy} onAdd={(v) => change("exclude-add", v)} onRemove={(v) => change("exclude-remove", v)} />
            </Section>
          </>
        )}
      </ApiView>
    </div>
  );
}

registerPage("projectsettings", ProjectSettingsPage);
