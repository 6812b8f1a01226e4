// A call tree drawn as collapsible rows with connectors: cycles and calls to
// names outside the index are marked, a cut tree says so.
import { useMemo, useState } from "preact/hooks";
import { t } from "../core/lang";
import { WindowedList } from "./searchlist";
import { branchKeys, connector, treeRows, type CallNode, type TreeRow } from "./searchtree";

export function CallTreeView({
  roots,
  truncated,
  truncatedText,
  onOpen,
  label,
}: {
  roots: CallNode[];
  truncated?: boolean;
  truncatedText?: string;
  onOpen: (file: string, line: number) => void;
  label: string;
}) {
  const [closed, setClosed] = useState<ReadonlySet<string>>(new Set());
  const rows = useMemo(() => treeRows(roots, closed), [roots, closed]);
  const branches = useMemo(() => branchKeys(roots), [roots]);
  const toggle = (key: string) => {
    const next = new Set(closed);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setClosed(next);
  };
  const draw = (row: TreeRow) => {
    const n = row.node;
    return (
      <div class="zv-tree-row" role="listitem" data-mark={n.mark || undefined} data-depth={row.depth} key={row.key}>
        <span class="zv-tree-conn" aria-hidden="true">
          {connector(row)}
        </span>
        {row.hasKids ? (
          <button
            type="button"
            class="zv-tree-toggle"
            aria-expanded={row.open}
            aria-label={row.open ? t("search.collapse") : t("search.expand")}
            onClick={() => toggle(row.key)}
          >
            {row.open ? "▾" : "▸"}
          </button>
        ) : (
          <span class="zv-tree-toggle" aria-hidden="true">
            {row.depth === 0 ? "◆" : "·"}
          </span>
        )}
        {n.file ? (
          <button type="button" class="zv-link zv-tree-name" onClick={() => onOpen(n.file, n.line)}>
            {n.name}
          </button>
        ) : (
          <span class="zv-tree-name">{n.name}</span>
        )}
        {n.mark ? <span class={`zv-tree-mark zv-mark-${n.mark}`}>{t(`search.mark_${n.mark}`)}</span> : null}
        {n.domain ? <span class="zv-muted"> [{n.domain}]</span> : null}
        {n.file ? <span class="zv-muted zv-mono"> {`${n.file}:${n.line}`}</span> : null}
      </div>
    );
  };
  return (
    <div class="zv-tree" aria-label={label}>
      {branches.length > 0 ? (
        <div class="zv-tree-tools">
          <button type="button" onClick={() => setClosed(new Set())}>
            {t("search.expand_all")}
          </button>
          <button type="button" onClick={() => setClosed(new Set(branches))}>
            {t("search.collapse_all")}
          </button>
        </div>
      ) : null}
      <WindowedList items={rows} rowHeight={24} render={(r) => draw(r)} label={label} />
      {truncated ? (
        <p class="zv-tree-truncated" data-mark="truncated">
          {t("search.truncated")}
          {truncatedText ? ` ${truncatedText}` : ""}
        </p>
      ) : null}
    </div>
  );
}
