// The outline of one file: a row per top-level symbol, a class-like symbol
// folded with the number of its members and unfolded by its toggle; every
// row's line range opens the file at that line.
import { useMemo, useState } from "preact/hooks";
import { t } from "../core/lang";
import { tn } from "./searchtext";
import { WindowedList } from "./searchlist";
import { lineRange, outlineRows, type OutlineRow } from "./searchoutline";

export function OutlineView({ symbols, file, onOpen }: { symbols: unknown; file: string; onOpen: (file: string, line: number) => void }) {
  const [unfolded, setUnfolded] = useState<ReadonlySet<string>>(new Set());
  const rows = useMemo(() => outlineRows(symbols, unfolded), [symbols, unfolded]);
  const toggle = (key: string) => {
    const next = new Set(unfolded);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setUnfolded(next);
  };
  const draw = (r: OutlineRow) => (
    <div class="zv-hit zv-outline-row" role="listitem" data-depth={String(r.depth)} data-symbol={r.name} key={r.key}>
      {r.members > 0 ? (
        <button type="button" class="zv-tree-toggle" data-action="unfold" aria-expanded={r.open} aria-label={r.open ? t("search.collapse") : t("search.expand")} onClick={() => toggle(r.key)}>
          {r.open ? "▾" : "▸"}
        </button>
      ) : (
        <span class="zv-tree-toggle" aria-hidden="true">
          {r.depth === 0 ? "·" : ""}
        </span>
      )}
      <button type="button" class="zv-link zv-mono" data-line={String(r.line)} onClick={() => onOpen(file, r.line || 1)}>
        {lineRange(r)}
      </button>{" "}
      <span class="zv-muted">{r.kind}</span> <span class="zv-hit-name">{r.name}</span>
      {r.members > 0 ? <span class="zv-muted"> {tn("search.members", { count: r.members })}</span> : null}
    </div>
  );
  return <WindowedList items={rows} rowHeight={28} label={t("search.results")} render={(r) => draw(r)} />;
}
