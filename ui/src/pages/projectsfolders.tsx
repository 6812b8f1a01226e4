// The folder browser over GET /api/fs/dirs: the roots (home folder and "/"),
// then the sub-folders of the folder shown; a folder is entered with a click
// and chosen with the button below the list.
import { useState } from "preact/hooks";
import { t } from "../core/lang";
import { ApiView, useApi } from "../core/ui";
import { WindowedList } from "./searchlist";

interface Dir {
  name: string;
  path: string;
  hidden?: boolean;
  home?: boolean;
}

interface DirsAnswer {
  path?: string;
  parent?: string;
  dirs?: Dir[];
  truncated?: boolean;
}

export function FolderBrowser({
  start = "",
  chooseLabel,
  busy,
  onChoose,
}: {
  start?: string;
  chooseLabel: string;
  busy?: boolean;
  onChoose: (path: string) => void;
}) {
  const [path, setPath] = useState(start);
  const [typed, setTyped] = useState(start);
  const [hidden, setHidden] = useState(false);
  const loaded = useApi<DirsAnswer>("/api/fs/dirs", { query: path ? { path } : undefined }, [path]);
  const go = (p: string) => {
    setPath(p);
    setTyped(p);
  };
  return (
    <div class="zv-folders" data-path={path}>
      <form
        class="zv-folders-go"
        onSubmit={(e) => {
          e.preventDefault();
          go(typed.trim());
        }}
      >
        <input
          type="text"
          name="folder"
          value={typed}
          placeholder={t("projects.folder_placeholder")}
          spellcheck={false}
          onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
        />
        <button type="submit">{t("projects.folder_go")}</button>
        <label class="zv-inline">
          <input type="checkbox" checked={hidden} onChange={(e) => setHidden((e.currentTarget as HTMLInputElement).checked)} />
          {t("projects.folder_hidden")}
        </label>
      </form>
      <ApiView loaded={loaded}>
        {(d) => {
          const dirs = (Array.isArray(d?.dirs) ? d.dirs : []).filter((x) => x && typeof x.path === "string" && (hidden || !x.hidden));
          const here = typeof d?.path === "string" ? d.path : "";
          return (
            <>
              <div class="zv-folders-head">
                <button type="button" disabled={!here} onClick={() => go(d?.parent || "")} data-action="up">
                  {t("projects.folder_up")}
                </button>
                <span class="zv-mono zv-folders-here">{here || t("projects.folder_roots")}</span>
              </div>
              {dirs.length === 0 ? <p class="zv-muted">{t("projects.folder_empty")}</p> : null}
              <WindowedList
                items={dirs}
                rowHeight={26}
                maxHeight={300}
                label={t("projects.folders")}
                render={(x) => (
                  <div role="listitem" class={x.hidden ? "zv-folder zv-muted" : "zv-folder"}>
                    <button type="button" class="zv-link" data-folder={x.name} onClick={() => go(x.path)}>
                      {x.home ? `${x.name} (${t("projects.folder_home")})` : x.name}
                    </button>
                  </div>
                )}
              />
              {d?.truncated ? <p class="zv-muted">{t("projects.folder_truncated")}</p> : null}
              <p>
                <button type="button" class="zv-primary" data-action="choose" disabled={!here || busy} onClick={() => onChoose(here)}>
                  {chooseLabel}
                </button>{" "}
                <span class="zv-mono">{here}</span>
              </p>
            </>
          );
        }}
      </ApiView>
    </div>
  );
}
