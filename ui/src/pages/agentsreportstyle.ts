// The styles of a task's usage report on the Agents page, added to the
// document once when the module loads.
const css = `
.zv-ur-bar { display: flex; height: 1.1rem; border-radius: 3px; overflow: hidden; border: 1px solid var(--line); max-width: 40rem; }
.zv-ur-seg { display: block; height: 100%; min-width: 2px; }
.zv-ur-input { background: #5b8def; }
.zv-ur-cache_write { background: #e0a030; }
.zv-ur-cache_write_1h { background: #c0602a; }
.zv-ur-cache_read { background: #3aa76d; }
.zv-ur-output { background: #9a6ad6; }
.zv-ur-legend { display: flex; flex-wrap: wrap; gap: 0.3rem 1rem; list-style: none; padding: 0; margin: 0.3rem 0 0.6rem; font-size: 0.9em; }
.zv-ur-dot { display: inline-block; width: 0.7rem; height: 0.7rem; border-radius: 2px; vertical-align: -0.05rem; }
.zv-ur-meter { display: inline-block; width: 6rem; height: 0.6rem; border: 1px solid var(--line); border-radius: 3px; vertical-align: 0; overflow: hidden; }
.zv-ur-meter > span { display: block; height: 100%; background: #3aa76d; }
.zv-ur-rebuilds { margin: 0.2rem 0 0; padding-left: 1.1rem; font-size: 0.92em; }
.zv-ur-note { font-size: 0.85em; }
.zv-ur-scroll { overflow-x: auto; max-width: 100%; }
`;

if (typeof document !== "undefined" && !document.getElementById("zv-agents-report-style")) {
  const el = document.createElement("style");
  el.id = "zv-agents-report-style";
  el.textContent = css;
  document.head.appendChild(el);
}
export {};
