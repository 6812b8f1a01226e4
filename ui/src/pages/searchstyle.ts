// The styles of the project and code pages, added to the document once when
// the first of these pages' modules loads.
const css = `
.zv-tabs { display: flex; flex-wrap: wrap; gap: 0.3rem; margin: 0 0 0.8rem; }
.zv-tabs button[aria-pressed="true"] { background: var(--accent); color: var(--accent-fg); border-color: var(--accent); }
.zv-search-form { display: flex; flex-wrap: wrap; gap: 0.5rem 0.8rem; align-items: flex-end; margin-bottom: 0.8rem; }
.zv-search-form label { display: grid; gap: 0.15rem; font-size: 0.85rem; color: var(--muted); }
.zv-search-form label.zv-wide { flex: 1 1 20rem; }
.zv-search-form label input { min-width: 6rem; color: var(--fg); }
.zv-link { background: none; border: 0; padding: 0; color: var(--accent); cursor: pointer; text-align: left; }
.zv-link:hover { text-decoration: underline; }
.zv-hit { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; line-height: 28px; }
.zv-hit-name { font-weight: 600; }
.zv-hit-symbol { color: var(--ok); }
.zv-hit-text { white-space: pre; }
.zv-codemaps { margin-bottom: 0.8rem; }
.zv-codemaps h3 { margin: 0.2rem 0 0.3rem; font-size: 1rem; }
.zv-codemaps ul { margin: 0 0 0.4rem; padding-left: 1.2rem; }
.zv-codemap-key { font-weight: 600; }
.zv-codemap-files { display: inline-flex; flex-wrap: wrap; gap: 0 0.6em; }
.zv-codemap-missing { color: var(--warn); }
.zv-pre { white-space: pre; max-height: 36rem; overflow: auto; }
.zv-pre.zv-first { white-space: pre-wrap; overflow-wrap: anywhere; }
.zv-first code { overflow-wrap: anywhere; }
.zv-note { font-size: 0.9em; }
.zv-compact { margin-bottom: 0.8rem; }
.zv-compact-head { margin-bottom: 0.2rem; overflow-wrap: anywhere; }
.zv-compact-lines { background: var(--code-bg); border-radius: 6px; padding: 0.4rem 0.6rem; overflow-x: auto; max-height: 36rem; overflow-y: auto; }
.zv-compact-row { display: flex; gap: 0.8em; white-space: pre; line-height: 1.45; }
.zv-compact-n { flex: none; min-width: 4.5em; text-align: right; color: var(--muted); font: inherit; }
button.zv-compact-n { color: var(--accent); text-align: right; }
.zv-columns { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 1rem; }
.zv-tree { font-size: 0.95em; }
.zv-tree-tools { display: flex; gap: 0.4rem; margin-bottom: 0.4rem; }
.zv-tree-row { display: flex; align-items: center; gap: 0.35em; white-space: nowrap; line-height: 24px; height: 24px; }
.zv-tree-conn { font-family: ui-monospace, Menlo, Consolas, monospace; white-space: pre; color: var(--muted); }
.zv-tree-toggle { display: inline-block; width: 1.4em; text-align: center; padding: 0; border: 0; background: none; color: var(--muted); }
.zv-tree-name { font-weight: 600; }
.zv-tree-mark { margin-left: 0.4em; padding: 0 0.4em; border-radius: 4px; font-size: 0.8em; border: 1px solid var(--line); }
.zv-mark-cycle { color: var(--warn); border-color: var(--warn); }
.zv-mark-extern { color: var(--muted); }
.zv-tree-row[data-mark="extern"] .zv-tree-name { font-weight: 400; font-style: italic; color: var(--muted); }
.zv-tree-truncated { color: var(--warn); }
.zv-outline-row[data-depth="1"] { padding-left: 1.6em; }
.zv-verdict { font-size: 1.05em; }
.zv-verdict-diverged strong { color: var(--bad); }
.zv-verdict-insync strong { color: var(--ok); }
.zv-compare-side { border: 1px solid var(--line); border-radius: 6px; padding: 0.5rem 0.8rem; }
.zv-compare-side h3 { margin: 0 0 0.3rem; }
.zv-compare-items { margin: 0; padding-left: 1.2rem; }
.zv-source-head { display: flex; gap: 0.8rem; align-items: center; margin-bottom: 0.5rem; }
.zv-editor { height: 28rem; border: 1px solid var(--line); border-radius: 6px; }
.zv-cmd { display: flex; gap: 0.5rem; align-items: center; margin: 0.15rem 0 0.5rem; }
.zv-cmd-line { flex: 1; white-space: pre-wrap; overflow-wrap: anywhere; padding: 0.3rem 0.5rem; }
.zv-cmd-row > span { font-size: 0.85rem; }
.zv-project-list { list-style: none; margin: 0; padding: 0; }
.zv-project-item { padding: 0.6rem 0; border-bottom: 1px solid var(--line); }
.zv-project-item:last-child { border-bottom: 0; }
.zv-project-line { display: flex; gap: 0.5rem; align-items: center; flex-wrap: wrap; }
.zv-project-name { font-size: 1.05em; }
.zv-project-run { margin: 0.3rem 0; display: grid; gap: 0.2rem; }
.zv-tag { font-size: 0.8em; border: 1px solid var(--line); border-radius: 4px; padding: 0 0.4em; }
.zv-bad { color: var(--bad); border-color: var(--bad); }
.zv-inline-form { margin: 0.5rem 0; padding: 0.6rem 0.8rem; background: var(--panel-2); border-radius: 6px; display: block; }
.zv-inline-form > label, .zv-inline { display: inline-flex; gap: 0.35rem; align-items: center; margin-right: 0.5rem; }
button.zv-danger { border-color: var(--bad); color: var(--bad); }
.zv-right { text-align: right; }
.zv-archive-table { margin: 0.5rem 0; }
.zv-folders { margin: 0.5rem 0; }
.zv-folders-go { display: flex; gap: 0.5rem; align-items: center; flex-wrap: wrap; }
.zv-folders-go input[type="text"] { flex: 1 1 20rem; }
.zv-folders-head { display: flex; gap: 0.6rem; align-items: center; margin: 0.5rem 0 0.3rem; }
.zv-folder { line-height: 26px; }
.zv-windowed { border: 1px solid var(--line); border-radius: 6px; }
.zv-wrap { white-space: pre-wrap; overflow-wrap: anywhere; }
.zv-tl-export { display: flex; flex-wrap: wrap; gap: 0.3rem 0.9rem; align-items: baseline; }
.zv-tl-list, .zv-jr-list { list-style: none; margin: 0; padding: 0; }
.zv-tl-row, .zv-jr-entry { border-bottom: 1px solid var(--line); padding: 0.25rem 0; }
.zv-tl-row:last-child, .zv-jr-entry:last-child { border-bottom: 0; }
.zv-tl-line { display: flex; flex-wrap: wrap; gap: 0.2rem 0.6rem; align-items: baseline; width: 100%; color: var(--fg); }
.zv-tl-line:hover { background: var(--panel-2); text-decoration: none; }
.zv-tl-when { flex: none; color: var(--muted); min-width: 6.5em; }
.zv-tl-action { font-weight: 600; }
.zv-tl-objid, .zv-tl-summary { overflow-wrap: anywhere; min-width: 0; }
.zv-tl-object { margin: 0.4rem 0 0.6rem 1rem; }
.zv-jr-chips { list-style: none; margin: 0.3rem 0; padding: 0; display: flex; flex-wrap: wrap; gap: 0.3rem 1rem; }
.zv-jr-line { overflow-wrap: anywhere; }
.zv-jr-dossier h3 { margin: 0.6rem 0 0.3rem; font-size: 1rem; }
.zv-jr-write { display: flex; flex-wrap: wrap; gap: 0.5rem 0.8rem; align-items: flex-end; margin-bottom: 0.8rem; }
.zv-jr-write label { display: grid; gap: 0.15rem; font-size: 0.85rem; color: var(--muted); }
.zv-jr-write label.zv-wide { flex: 1 1 20rem; }
.zv-jr-write textarea { width: 100%; box-sizing: border-box; color: var(--fg); }
.zv-check { display: inline-flex !important; align-items: center; gap: 0.3rem; color: var(--fg) !important; font-size: inherit !important; }
.zv-search-form label.zv-check input { min-width: 0; }
`;

if (typeof document !== "undefined" && !document.getElementById("zv-pages-style")) {
  const el = document.createElement("style");
  el.id = "zv-pages-style";
  el.textContent = css;
  document.head.appendChild(el);
}

export {};
