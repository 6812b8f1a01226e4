// Pinned pages of a project, kept in the daemon's preferences under the
// project's pins key. The stored value is "-" (nothing pinned) or a comma list
// of at most 40 page ids; without a stored value the default list applies.
// Ids of pages this build does not have stay in the list untouched: a later
// build shows them again.

export const defaultPins: readonly string[] = ["journal", "docs", "decisions", "notes"];
export const maxPins = 40;
const pageId = /^[a-z][a-z0-9]{1,23}$/;

export function isPageId(id: string): boolean {
  return pageId.test(id);
}

// "pins:" + the project id with every character outside [A-Za-z0-9_.@-]
// replaced by "_", cut to 80 characters.
export function pinsKey(projectId: string): string {
  return "pins:" + pinsKeyPart(projectId);
}

export function pinsKeyPart(projectId: string): string {
  const chars = Array.from(projectId, (c) => (/^[A-Za-z0-9_.@-]$/.test(c) ? c : "_"));
  return chars.slice(0, 80).join("");
}

// The stored value as a list: undefined or "" gives the default, "-" none.
export function parsePins(stored: string | undefined): string[] {
  if (stored === undefined || stored === "") return [...defaultPins];
  if (stored === "-") return [];
  return stored.split(",").filter(isPageId).slice(0, maxPins);
}

export function formatPins(list: readonly string[]): string {
  const ids = list.filter(isPageId);
  return ids.length === 0 ? "-" : ids.slice(0, maxPins).join(",");
}

// Adds or removes one id; other ids keep their place. Pinning a 41st page is
// refused (the list comes back unchanged).
export function togglePin(list: readonly string[], id: string): string[] {
  if (list.includes(id)) return list.filter((x) => x !== id);
  if (!isPageId(id) || list.length >= maxPins) return [...list];
  return [...list, id];
}

// The pinned ids that name a page of this build, in their stored order.
export function shownPins(list: readonly string[], known: (id: string) => boolean): string[] {
  return list.filter(known);
}
