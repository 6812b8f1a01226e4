// The styles of the Git page, added to the document once when the page's
// module loads.
const css = `
.zv-git-top { display: grid; grid-template-columns: repeat(auto-fit, minmax(22rem, 1fr)); gap: 0 1rem; }
.zv-git-commit { display: flex; align-items: center; gap: 0.5rem; height: 26px; white-space: nowrap; overflow: hidden; cursor: pointer; }
.zv-git-commit:hover, .zv-git-picked { background: var(--panel-2); }
.zv-git-lanes { flex: none; }
.zv-git-short { flex: none; color: var(--muted); }
.zv-git-ref { flex: none; color: var(--accent); border-color: var(--accent); }
.zv-git-subject { flex: 1 1 auto; overflow: hidden; text-overflow: ellipsis; }
.zv-git-author, .zv-git-date { flex: none; font-size: 0.85em; }
.zv-git-files ul, ul.zv-git-files { list-style: none; margin: 0; padding: 0; }
.zv-git-files h3 { margin: 0.4rem 0 0.2rem; font-size: 1rem; }
.zv-git-status { display: inline-block; width: 1.2em; text-align: center; color: var(--warn); }
.zv-git-actions { display: grid; gap: 0.5rem; }
.zv-git-action-row { display: flex; flex-wrap: wrap; gap: 0.4rem; align-items: center; }
.zv-git-action-row input { min-width: 14rem; }
.zv-git-answer .zv-pre { max-height: 16rem; }
.zv-git-branch-pick { display: inline-flex; gap: 0.4rem; align-items: center; margin-bottom: 0.4rem; }
.zv-ok-text { color: var(--ok); }
.zv-patch { font-size: 0.9em; line-height: 1.35; }
.zv-patch > div { white-space: pre; }
.zv-patch-add { color: var(--ok); background: color-mix(in srgb, var(--ok) 10%, transparent); }
.zv-patch-del { color: var(--bad); background: color-mix(in srgb, var(--bad) 10%, transparent); }
.zv-patch-hunk { color: var(--accent); }
.zv-patch-head { color: var(--muted); font-weight: 600; }
`;

if (typeof document !== "undefined" && !document.getElementById("zv-git-style")) {
  const el = document.createElement("style");
  el.id = "zv-git-style";
  el.textContent = css;
  document.head.appendChild(el);
}
export {};
