// The project list and the indexing state, shared by the sidebar, the header
// switcher and the pages. The list comes from /api/projects (with each
// project's unread counters), asked every 10 s while the page is visible;
// while that route answers "absent" the project management list
// (/api/projects/manage) serves. /api/indexing is asked every second while a
// run is active, else every 10 s, and only while the page is visible.
// Opening a project marks it seen (POST .../seen) and clears its counters here.
import { useEffect, useState } from "preact/hooks";
import { api, post, projectPath, type ApiResult } from "./api";
import { onRetryAll } from "./ui";

// What happened in a project since the person last looked at it.
export interface Unread {
  total: number;
  chat: number;
  tasks: number;
  standups: number;
  locks: number;
  connectors: number;
}
export const unreadKinds = ["chat", "tasks", "standups", "locks", "connectors"] as const;
export type UnreadKind = (typeof unreadKinds)[number];

export interface ProjectEntry {
  id: string;
  name: string;
  path?: string;
  enabled?: boolean;
  exists?: boolean;
  files?: number;
  symbols?: number;
  last_indexed?: string;
  unread?: Unread;
  [key: string]: unknown;
}

export interface IndexingBrief {
  id: string;
  current: number;
  total: number;
  phase: string;
  paused: boolean;
}

export interface ProjectsState {
  list: ApiResult<ProjectEntry[]> | undefined;
  // The project manager's list (/api/projects/manage: state, counts), asked
  // only while a page wants it (useManagedProjects).
  manage: ApiResult<ProjectEntry[]> | undefined;
  indexing: Record<string, IndexingBrief>;
  running: boolean;
}

let state: ProjectsState = { list: undefined, manage: undefined, indexing: {}, running: false };
let manageWanted = 0;
const listeners = new Set<(s: ProjectsState) => void>();
let started = false;
let indexTimer: ReturnType<typeof setTimeout> | undefined;
let listTimer: ReturnType<typeof setTimeout> | undefined;

function set(next: Partial<ProjectsState>) {
  state = { ...state, ...next };
  for (const fn of [...listeners]) fn(state);
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;
}

// The counters of a row: every kind a non-negative whole number, the total
// their sum; undefined when the row has none (the older list).
export function unreadOf(v: unknown): Unread | undefined {
  if (!v || typeof v !== "object") return undefined;
  const o = v as Record<string, unknown>;
  const u: Unread = { total: 0, chat: 0, tasks: 0, standups: 0, locks: 0, connectors: 0 };
  for (const k of unreadKinds) u[k] = count(o[k]);
  u.total = unreadKinds.reduce((n, k) => n + u[k], 0);
  return u;
}

// The rows of /api/projects (an array) or of /api/projects/manage
// ({"projects": [...]}).
export function entries(data: unknown): ProjectEntry[] {
  const arr = Array.isArray(data) ? data : data && typeof data === "object" ? (data as { projects?: unknown }).projects : undefined;
  if (!Array.isArray(arr)) return [];
  return arr
    .filter((p): p is Record<string, unknown> => !!p && typeof p === "object" && typeof (p as any).id === "string")
    .map((p) => ({
      ...p,
      id: p.id as string,
      name: typeof p.name === "string" && p.name ? p.name : (p.id as string),
      unread: unreadOf(p.unread),
    }));
}

// Set once /api/projects answered "absent": its owner is not in this build.
let listRouteAbsent = false;

// The project shown now: its counters stay cleared while it is open.
let openProject = "";

function clearedFor(list: ProjectEntry[], id: string): ProjectEntry[] {
  return list.map((p) => (p.id === id && p.unread ? { ...p, unread: unreadOf({}) } : p));
}

function asList(r: ApiResult<unknown>): ApiResult<ProjectEntry[]> {
  return r.kind === "ok" ? { kind: "ok", status: r.status, data: entries(r.data) } : r;
}

export async function refreshProjects(): Promise<void> {
  let r = listRouteAbsent ? undefined : await api<unknown>("/api/projects");
  let managed: ApiResult<unknown> | undefined;
  if (!r || r.kind === "absent") {
    listRouteAbsent = true;
    r = await api<unknown>("/api/projects/manage");
    managed = r;
  } else if (manageWanted > 0) {
    managed = await api<unknown>("/api/projects/manage");
  }
  const list = asList(r);
  set({
    list: list.kind === "ok" && openProject ? { ...list, data: clearedFor(list.data, openProject) } : list,
    ...(managed ? { manage: asList(managed) } : {}),
  });
}

async function pollList() {
  clearTimeout(listTimer);
  if (document.visibilityState !== "hidden") await refreshProjects();
  listTimer = setTimeout(pollList, 10000);
}

// The person opened a project: mark it seen on the daemon (once per opening)
// and clear its counters here. An empty id: no project is open.
export function projectOpened(id: string) {
  if (id === openProject) return;
  openProject = id;
  if (!id) return;
  const l = state.list;
  if (l && l.kind === "ok") set({ list: { ...l, data: clearedFor(l.data, id) } });
  if (!listRouteAbsent) post(projectPath(id, "seen"), {});
}

async function pollIndexing() {
  clearTimeout(indexTimer);
  if (document.visibilityState !== "hidden") {
    const r = await api<{ running?: boolean; projects?: IndexingBrief[] }>("/api/indexing");
    if (r.kind === "ok" && r.data) {
      const indexing: Record<string, IndexingBrief> = {};
      for (const b of r.data.projects || []) if (b && typeof b.id === "string") indexing[b.id] = b;
      const wasRunning = state.running;
      const ids = Object.keys(indexing).sort().join(",");
      const before = Object.keys(state.indexing).sort().join(",");
      set({ indexing, running: !!r.data.running });
      // A run ended or began: the list's counts changed.
      if (wasRunning !== !!r.data.running || ids !== before) refreshProjects();
    }
  }
  indexTimer = setTimeout(pollIndexing, state.running ? 1000 : 10000);
}

function start() {
  if (started) return;
  started = true;
  pollList();
  pollIndexing();
  onRetryAll(() => {
    refreshProjects();
    pollIndexing();
  });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "hidden") pollIndexing();
  });
}

export function projectsState(): ProjectsState {
  return state;
}

// Asks /api/indexing now (after a page started a run).
export function indexingChanged() {
  pollIndexing();
}

export function useProjects(): ProjectsState {
  const [s, setS] = useState(state);
  useEffect(() => {
    start();
    listeners.add(setS);
    setS(state);
    return () => {
      listeners.delete(setS);
    };
  }, []);
  return s;
}

// The project manager's list, asked with the shared list while the caller is
// mounted.
export function useManagedProjects(): ApiResult<ProjectEntry[]> | undefined {
  const s = useProjects();
  useEffect(() => {
    manageWanted++;
    refreshProjects();
    return () => {
      manageWanted--;
    };
  }, []);
  return s.manage;
}

export function projectName(id: string): string {
  const l = state.list;
  if (l && l.kind === "ok") return l.data.find((p) => p.id === id)?.name || id;
  return id;
}
