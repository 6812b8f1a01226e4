// agents.js: kept as an empty page script. The Agents page, its sessions and
// tasks and its conversations with the agent programs the daemon runs, is the
// inline module pages/agents.tsx with pages/agentsorch.tsx.
export {};
