// The styles of the Agents page's conversations, added to the document once
// when the module loads.
const css = `
.zv-orch-summary { margin: 0.3rem 0; }
.zv-orch-hooks { padding: 0.4rem 0.6rem; border: 1px solid var(--warn); border-radius: 4px; margin: 0.4rem 0; }
.zv-orch-start { display: grid; grid-template-columns: repeat(auto-fit, minmax(10rem, 1fr)); gap: 0.4rem 0.8rem; margin: 0.5rem 0; align-items: end; }
.zv-orch-start label { display: flex; flex-direction: column; gap: 0.15rem; font-size: 0.9em; }
.zv-orch-start .zv-orch-wide { grid-column: 1 / -1; }
.zv-orch-tabs { display: flex; flex-wrap: wrap; gap: 0.3rem; margin: 0.5rem 0; }
.zv-orch-tabs [role="tab"][aria-selected="true"] { background: var(--panel-2); font-weight: 600; }
.zv-orch-graph { position: relative; border: 1px solid var(--line); border-radius: 4px; margin: 0.5rem 0; overflow: hidden; min-height: 2rem; }
.zv-orch-axis { display: flex; justify-content: space-between; font-size: 0.8em; margin-top: -0.3rem; }
.zv-orch-bar { position: absolute; height: 1.1rem; border-radius: 3px; background: var(--panel-2); border: 1px solid currentColor; overflow: hidden; white-space: nowrap; }
.zv-orch-own { background: var(--line); border-color: var(--muted); }
.zv-orch-bar-label { font-size: 0.75em; padding: 0 0.25rem; }
.zv-orch-point { position: absolute; width: 0.55rem; height: 0.55rem; margin: 0.28rem 0 0 -0.27rem; border-radius: 50%; background: var(--accent, #4a7); }
.zv-orch-k-decision { background: var(--ok); }
.zv-orch-k-trap, .zv-orch-k-risk { background: var(--bad); }
.zv-orch-k-task { background: var(--warn); }
.zv-orch-stream { max-height: 24rem; overflow-y: auto; border: 1px solid var(--line); border-radius: 4px; padding: 0.3rem 0.5rem; }
.zv-orch-ev { padding: 0.15rem 0; white-space: pre-wrap; word-break: break-word; }
.zv-orch-user { font-weight: 600; }
.zv-orch-tool { font-size: 0.9em; }
.zv-orch-result { font-size: 0.85em; color: var(--muted); }
.zv-orch-end { border-top: 1px dashed var(--line); margin-top: 0.2rem; }
.zv-orch-permbox { border: 1px solid var(--warn); border-radius: 4px; padding: 0.4rem; margin: 0.4rem 0; display: flex; flex-wrap: wrap; gap: 0.4rem; align-items: center; }
.zv-orch-send { display: flex; gap: 0.4rem; margin-top: 0.4rem; align-items: flex-start; flex-wrap: wrap; }
.zv-orch-send textarea { flex: 1 1 14rem; }
.zv-orch-checklist { list-style: none; padding-left: 0.2rem; }
.zv-orch-what { max-width: 30rem; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.zv-orch-turns { padding-left: 1.2rem; }
.zv-orch-prompt { white-space: pre-wrap; }
`;

if (typeof document !== "undefined" && !document.getElementById("zv-agentsorch-style")) {
  const el = document.createElement("style");
  el.id = "zv-agentsorch-style";
  el.textContent = css;
  document.head.appendChild(el);
}
export {};
