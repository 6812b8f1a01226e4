// The project list and the indexing state, shared by the sidebar, the header
// switcher and the pages. The list comes from /api/projects; while that route
// answers "absent" the project management list (/api/projects/manage) serves.
// /api/indexing is asked every second while a run is active, else every 10 s,
// and only while the page is visible.
import { useEffect, useState } from "preact/hooks";
import { api, type ApiResult } from "./api";
import { onRetryAll } from "./ui";

export interface ProjectEntry {
  id: string;
  name: string;
  path?: string;
  enabled?: boolean;
  exists?: boolean;
  files?: number;
  symbols?: number;
  last_indexed?: string;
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
  indexing: Record<string, IndexingBrief>;
  running: boolean;
}

let state: ProjectsState = { list: undefined, indexing: {}, running: false };
const listeners = new Set<(s: ProjectsState) => void>();
let started = false;
let indexTimer: ReturnType<typeof setTimeout> | undefined;

function set(next: Partial<ProjectsState>) {
  state = { ...state, ...next };
  for (const fn of [...listeners]) fn(state);
}

function entries(data: unknown): ProjectEntry[] {
  const arr = data && typeof data === "object" ? (data as { projects?: unknown }).projects : undefined;
  if (!Array.isArray(arr)) return [];
  return arr
    .filter((p): p is Record<string, unknown> => !!p && typeof p === "object" && typeof (p as any).id === "string")
    .map((p) => ({ ...p, id: p.id as string, name: typeof p.name === "string" && p.name ? p.name : (p.id as string) }));
}

// Set once /api/projects answered "absent": its owner is not in this build.
let listRouteAbsent = false;

export async function refreshProjects(): Promise<void> {
  let r = listRouteAbsent ? undefined : await api<unknown>("/api/projects");
  if (!r || r.kind === "absent") {
    listRouteAbsent = true;
    r = await api<unknown>("/api/projects/manage");
  }
  if (r.kind === "ok") set({ list: { kind: "ok", status: r.status, data: entries(r.data) } });
  else set({ list: r });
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
  refreshProjects();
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

export function projectName(id: string): string {
  const l = state.list;
  if (l && l.kind === "ok") return l.data.find((p) => p.id === id)?.name || id;
  return id;
}
