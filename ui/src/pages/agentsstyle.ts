// The styles of the Agents page, added to the document once when the page's
// module loads.
const css = `
.zv-agents-table { border-collapse: collapse; width: 100%; font-size: 0.92em; }
.zv-agents-table th, .zv-agents-table td { padding: 0.25rem 0.4rem; border-bottom: 1px solid var(--line); text-align: left; vertical-align: top; }
.zv-agents-table th.zv-right, .zv-agents-table td.zv-right { text-align: right; }
.zv-agent-name { font-weight: 600; }
.zv-agent-work { max-width: 28rem; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; font-size: 0.9em; }
.zv-agent-picked { background: var(--panel-2); }
.zv-agent-active, .zv-agent-running { color: var(--ok); border-color: var(--ok); }
.zv-agent-idle, .zv-agent-stopped { color: var(--warn); border-color: var(--warn); }
.zv-agent-error { color: var(--bad); border-color: var(--bad); }
.zv-agent-ended, .zv-agent-done { color: var(--muted); }
.zv-agent-warm { color: var(--ok); }
.zv-agent-cold { color: var(--muted); }
.zv-agent-inval { color: var(--warn); border-color: var(--warn); }
`;

if (typeof document !== "undefined" && !document.getElementById("zv-agents-style")) {
  const el = document.createElement("style");
  el.id = "zv-agents-style";
  el.textContent = css;
  document.head.appendChild(el);
}
export {};
