// Where page modules and page scripts hand their components to the shell.
// A page module calls registerPage(id, Component) when it loads: the inline
// modules of src/pages/ while the entry page's script runs, the page scripts
// (sidebar.js, memtree.js, pinned.js, agents.js …) right after it. The shell
// starts once every script of the page has run.
import type { ComponentType } from "preact";
import type { PageRow } from "../pages";

export interface PageProps {
  project: string; // the project id; "" on pages outside any project
  row: PageRow;
  // The rest of the location after the page id ("#/p/<id>/<page>/<rest>"),
  // for pages with a state of their own in the address (a file, a query).
  rest: string;
}

const pageComponents = new Map<string, ComponentType<PageProps>>();
const slotComponents = new Map<string, ComponentType<any>>();
let table: readonly PageRow[] = [];

export function registerPage(id: string, component: ComponentType<PageProps>) {
  if (pageComponents.has(id)) console.error(`page ${id} is registered twice`);
  pageComponents.set(id, component);
}

export function pageComponent(id: string): ComponentType<PageProps> | undefined {
  return pageComponents.get(id);
}

// Parts of the shell that live in page scripts: "sidebar", "memtree", "pinned".
export function provide(slot: string, component: ComponentType<any>) {
  slotComponents.set(slot, component);
}

export function slot(name: string): ComponentType<any> | undefined {
  return slotComponents.get(name);
}

export function setPageTable(rows: readonly PageRow[]) {
  table = rows;
}

export function pageTable(): readonly PageRow[] {
  return table;
}

// A row is in the navigation when its module is built, its routes have
// landed and its component registered.
export function shown(row: PageRow): boolean {
  return row.module !== null && !row.waitsFor && pageComponents.has(row.id);
}

export function shownRows(): PageRow[] {
  return table.filter(shown);
}

export function shownRow(id: string): PageRow | undefined {
  return table.find((r) => r.id === id && shown(r));
}
