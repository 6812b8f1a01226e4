// agents.js: the page script kept for the conversations with the agent
// programs the daemon runs, which join the Agents page later. The Agents page
// itself (sessions and tasks) is the inline module pages/agents.tsx.
export {};
