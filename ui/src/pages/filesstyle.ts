// The styles of the Files page, added to the document once when the page's
// module loads.
const css = `
.zv-files-grid { display: grid; grid-template-columns: minmax(16rem, 26rem) minmax(0, 1fr); gap: 0 1rem; align-items: start; }
@media (max-width: 900px) { .zv-files-grid { grid-template-columns: minmax(0, 1fr); } }
.zv-files-tools { display: flex; gap: 0.4rem; margin-bottom: 0.4rem; flex-wrap: wrap; }
.zv-files-tools input[type="search"] { flex: 1 1 10rem; min-width: 0; }
.zv-files-row { display: flex; align-items: center; gap: 0.4em; height: 24px; line-height: 24px; white-space: nowrap; overflow: hidden; }
.zv-files-row:hover, .zv-files-picked { background: var(--panel-2); }
.zv-files-toggle { display: flex; align-items: center; gap: 0.35em; background: none; border: 0; padding: 0; cursor: pointer; color: var(--fg); min-width: 0; }
.zv-files-caret { display: inline-block; width: 1em; text-align: center; color: var(--muted); flex: none; }
.zv-files-folder { font-weight: 600; overflow: hidden; text-overflow: ellipsis; }
.zv-files-whole { display: inline-flex; align-items: center; gap: 0.35em; color: var(--muted); }
.zv-files-name { overflow: hidden; text-overflow: ellipsis; min-width: 0; }
.zv-files-picked .zv-files-name { font-weight: 600; }
.zv-files-ext { opacity: 0.75; }
.zv-files-n { font-size: 0.8em; flex: none; }
.zv-files-ex { color: var(--warn); border-color: var(--warn); flex: none; }
.zv-files-ig { color: var(--muted); flex: none; }
.zv-files-capped { color: var(--warn); border: 1px solid var(--warn); border-radius: 6px; padding: 0.3rem 0.6rem; }
.zv-files-bar { display: flex; gap: 0.8rem; align-items: center; margin-bottom: 0.4rem; flex-wrap: wrap; }
.zv-files-dirty { color: var(--warn); border-color: var(--warn); }
.zv-files-readonly { color: var(--warn); margin: 0.2rem 0 0.4rem; }
.zv-files-editor { height: 32rem; }
.zv-files-outline, .zv-files-outline ul { list-style: none; margin: 0; padding-left: 0; }
.zv-files-outline ul { padding-left: 1.2rem; }
.zv-files-outline li { line-height: 1.6; }
.zv-files-history { list-style: none; margin: 0; padding: 0; }
.zv-files-history > li { padding: 0.3rem 0; border-bottom: 1px solid var(--line); }
.zv-files-history > li:last-child { border-bottom: 0; }
.zv-files-change { display: flex; gap: 0.6rem; flex-wrap: wrap; align-items: baseline; }
.zv-files-conflict { display: flex; gap: 0.5rem; align-items: center; flex-wrap: wrap; }
`;

if (typeof document !== "undefined" && !document.getElementById("zv-files-style")) {
  const el = document.createElement("style");
  el.id = "zv-files-style";
  el.textContent = css;
  document.head.appendChild(el);
}
export {};
