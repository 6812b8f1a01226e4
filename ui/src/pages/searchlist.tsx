// A list drawn through a window: only the rows in view (and a few around
// them) are in the document, so hit lists and trees of thousands of rows
// stay fluid. Short lists are drawn whole.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { windowSlice } from "./searchtree";

export const kWindowFrom = 300;

export function WindowedList<T>({
  items,
  rowHeight,
  maxHeight = 560,
  render,
  label,
}: {
  items: readonly T[];
  rowHeight: number;
  maxHeight?: number;
  render: (item: T, index: number) => ComponentChildren;
  label?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [view, setView] = useState(maxHeight);
  useLayoutEffect(() => {
    if (box.current) setView(box.current.clientHeight || maxHeight);
  }, [items.length, maxHeight]);
  if (items.length < kWindowFrom) {
    return (
      <div class="zv-list" role="list" aria-label={label}>
        {items.map((it, i) => render(it, i))}
      </div>
    );
  }
  const { start, end } = windowSlice(top, view, rowHeight, items.length);
  return (
    <div
      ref={box}
      class="zv-list zv-windowed"
      role="list"
      aria-label={label}
      style={{ maxHeight: `${maxHeight}px`, overflowY: "auto" }}
      onScroll={(e) => setTop(Math.floor((e.currentTarget as HTMLDivElement).scrollTop / rowHeight) * rowHeight)}
    >
      <div style={{ height: `${start * rowHeight}px` }} />
      {items.slice(start, end).map((it, i) => (
        <div key={start + i} style={{ height: `${rowHeight}px`, overflow: "hidden" }}>
          {render(it, start + i)}
        </div>
      ))}
      <div style={{ height: `${(items.length - end) * rowHeight}px` }} />
    </div>
  );
}
