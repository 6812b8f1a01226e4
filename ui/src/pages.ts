// The dashboard's page table: every page, where the navigation puts it, the
// key of its title in the language packs, the endpoints it calls (under
// /api/project/{id}/ unless absolute) and the module that draws it.
//
// A page is shown when its module is built and has registered the page
// (registerPage in core/registry.ts) and nothing it needs is still missing
// (`waitsFor`). Rows without a module are pages still to come: the
// navigation leaves them out, and pins naming them are kept but not shown.
// Adding a page: fill in its row's module (or add a row), write the module
// (src/pages/<id>.tsx, or a page script), and add its keys to all six packs.

export type Root =
  | "work" // a project's work: plan, claims, checkpoints
  | "project" // a project's knowledge: documents, decisions, traps, code maps, notes
  | "history" // a project's past: days, reports, timeline, journal, usage, logs
  | "code" // a project's code: search, git, files, commands, index
  | "beside" // beside a project's roots: agents, review, team, manager, overview
  | "global" // outside any project: projects, agenda, alerts
  | "settings"; // outside any project: the settings pages

export interface PageRow {
  id: string; // matches ^[a-z][a-z0-9]{1,23}$: the name the pins keep
  root: Root;
  title: string; // key in the packs
  endpoints: string[];
  // "pages/<file>" for a module inlined in index.html, "<name>.js" for a page
  // script, null while no module is built.
  module: string | null;
  // Set while a route the page cannot do without has not landed.
  waitsFor?: string;
}

// The roots of a project's navigation, in their order.
export const projectRoots: Root[] = ["work", "project", "history", "code"];

export function inProject(row: PageRow): boolean {
  return row.root !== "global" && row.root !== "settings";
}

export const pages: PageRow[] = [
  // work
  { id: "plan", root: "work", title: "plan.title", endpoints: ["tasks", "tasks/send", "mytasks"], module: "pages/plan" },
  { id: "claims", root: "work", title: "claims.title", endpoints: ["claim", "claims"], module: "pages/claims" },
  { id: "checkpoints", root: "work", title: "checkpoints.title", endpoints: ["memories", "memory/{id}"], module: "pages/checkpoints" },
  // project
  { id: "docs", root: "project", title: "docs.title", endpoints: ["docs", "doc", "doc/import", "map"], module: "pages/docs" },
  { id: "decisions", root: "project", title: "decisions.title", endpoints: ["journal", "level1"], module: "pages/decisions" },
  { id: "traps", root: "project", title: "traps.title", endpoints: ["journal", "level1"], module: "pages/traps" },
  { id: "codemaps", root: "project", title: "codemaps.title", endpoints: ["codemap", "codemap-revoke"], module: "pages/codemaps" },
  { id: "notes", root: "project", title: "notes.title", endpoints: ["notes", "note"], module: "pages/notes" },
  { id: "facts", root: "project", title: "facts.title", endpoints: ["fact", "facts"], module: "pages/facts" },
  // history
  { id: "days", root: "history", title: "days.title", endpoints: ["overview"], module: "pages/overview" },
  { id: "reports", root: "history", title: "reports.title", endpoints: ["reports"], module: "pages/reports" },
  { id: "timeline", root: "history", title: "timeline.title", endpoints: ["events", "event/{id}", "events/export"], module: "pages/timeline" },
  { id: "activity", root: "history", title: "activity.title", endpoints: ["memory", "topics"], module: "pages/activity" },
  { id: "journal", root: "history", title: "journal.title", endpoints: ["get", "set", "journal", "memories"], module: "pages/journal" },
  { id: "usage", root: "history", title: "usage.title", endpoints: ["usage", "/api/usage", "/api/usage/refresh", "/api/usage/settings", "/api/usage/prices"], module: "pages/usage" },
  { id: "logs", root: "history", title: "logs.title", endpoints: ["syslog", "syslog-dates"], module: "pages/logs" },
  { id: "auditlog", root: "history", title: "auditlog.title", endpoints: ["/api/teams/audit/agent-changes"], module: "pages/auditlog" },
  { id: "procedure", root: "history", title: "procedure.title", endpoints: ["procedure"], module: "pages/procedure" },
  { id: "sessiontree", root: "history", title: "sessiontree.title", endpoints: ["session-tree", "/api/agents/sessions/{code}"], module: "pages/sessiontree" },
  // code
  {
    id: "search",
    root: "code",
    title: "search.title",
    endpoints: ["query", "grep", "context", "symbol", "read", "outline", "domain", "flow", "tree", "compare", "readcomp"],
    module: "pages/search",
  },
  { id: "git", root: "code", title: "git.title", endpoints: ["git-log", "git-status", "git-branches", "git-diff", "git-file-diff", "git-commit-files", "git-run", "git-setup", "git-dir"], module: "pages/git" },
  { id: "files", root: "code", title: "files.title", endpoints: ["files", "filetree", "file-raw", "file-save", "outline", "history"], module: "pages/files" },
  { id: "commands", root: "code", title: "commands.title", endpoints: [], module: "pages/commands" },
  {
    id: "index",
    root: "code",
    title: "index.title",
    endpoints: ["progress", "bootstrap", "reinit", "index-control", "stats", "savings", "db-stats", "db-archive"],
    module: "pages/index",
  },
  {
    id: "projectsettings",
    root: "code",
    title: "projectsettings.title",
    endpoints: ["config", "exclude-add", "exclude-remove", "path-add", "path-remove", "edit", "activate", "/api/fs/dirs"],
    module: "pages/projectsettings",
  },
  // beside the roots
  {
    id: "agents",
    root: "beside",
    title: "agents.title",
    endpoints: ["/api/agents/sessions", "/api/agents/tasks", "/api/agents/tasks/{id}", "/api/agents/tasks/{id}/report", "/api/agents/tasks/{id}/finish", "/api/agents/reports", "brief", "orch/view", "orch/start", "orch/agent", "orch/task-check", "orch/hooks", "orch/{id}/events", "orch/{id}/send", "orch/{id}/stop", "orch/{id}/perm"],
    module: "pages/agents",
  },
  { id: "review", root: "beside", title: "review.title", endpoints: ["/api/ui/manifest", "/api/teams/reviews", "/api/teams/audit/agent-changes", "verify-command"], module: "pages/review" },
  {
    id: "team",
    root: "beside",
    title: "team.title",
    endpoints: ["collab", "/api/teams", "/api/teams/server", "/api/teams/members", "/api/teams/locks", "/api/teams/chat", "/api/teams/chat/channels", "/api/teams/chat/read", "/api/teams/chat/group", "/api/teams/chat/group/close"],
    module: "pages/team",
  },
  { id: "manager", root: "beside", title: "manager.title", endpoints: ["manager", "manager/planner", "manager/members", "manager/connections", "manager/connections/providers/{id}/projects", "manager/connections/providers/{id}/repos", "manager/connections/providers/{id}/channels", "manager/connections/mapping", "manager/connections/sync", "manager/connections/push", "manager/connections/slack", "manager/reports", "manager/costs", "manager/costs/reshare", "/api/usage/members", "manager/overview", "manager/ci", "/api/teams/protection", "/api/teams/reviews"], module: "pages/manager" },
  { id: "overview", root: "beside", title: "overview.title", endpoints: ["overview"], module: "pages/overview" },
  // outside any project
  {
    id: "projects",
    root: "global",
    title: "projects.title",
    endpoints: ["/api/projects/manage", "/api/fs/dirs", "/api/project/add", "rename", "move", "remove", "archive", "/first-installation"],
    module: "pages/projects",
  },
  { id: "agenda", root: "global", title: "agenda.title", endpoints: ["/api/agenda", "/api/agenda/{id}", "/api/agenda/diary", "/api/agenda/due"], module: "pages/agenda" },
  { id: "alerts", root: "global", title: "alerts.title", endpoints: ["/api/alerts", "/api/alerts/dismiss"], module: "pages/alerts" },
  // settings
  { id: "appearance", root: "settings", title: "appearance.title", endpoints: ["/api/ui-prefs", "/api/ui-lang", "/api/ui-langs"], module: "pages/appearance" },
  {
    id: "application",
    root: "settings",
    title: "application.title",
    endpoints: ["/api/ui-status", "/api/brand", "/api/feedback/diagnostics", "/api/feedback", "/api/help/ai"],
    module: "pages/application",
  },
  {
    id: "keys",
    root: "settings",
    title: "keys.title",
    endpoints: [
      "/api/teams/keys",
      "/api/teams/keys/master",
      "/api/teams/keys/export",
      "/api/teams/keys/import",
      "/api/teams/keys/rotate",
      "/api/teams/keys/personal",
      "/api/teams/keys/personal/reset",
      "/api/teams/keys/member",
    ],
    module: "pages/keys",
  },
  {
    id: "teams",
    root: "settings",
    title: "teams.title",
    endpoints: [
      "/api/teams",
      "/api/teams/refresh",
      "/api/teams/download",
      "/api/teams/verify",
      "/api/teams/project-path",
      "/api/teams/share-mode",
      "/api/teams/accept",
      "/api/teams/decline",
      "/api/teams/invite",
      "/api/teams/role",
      "/api/teams/remove",
      "/api/teams/allowed-domains",
      "/api/fs/dirs",
    ],
    module: "pages/teams",
  },
  { id: "updates", root: "settings", title: "updates.title", endpoints: ["/api/updates", "/api/updates/apply", "/api/updates/policy", "/api/self-update"], module: "pages/updates" },
  { id: "connect", root: "settings", title: "connect.title", endpoints: ["/api/connect", "/api/connect/auto", "/api/connect/seen"], module: "pages/connect" },
  { id: "outbox", root: "settings", title: "outbox.title", endpoints: ["/api/outbox"], module: "pages/outbox" },
  { id: "cloud", root: "settings", title: "cloud.title", endpoints: ["/api/pf/status", "/api/pf/login"], module: "pages/cloud" },
];
