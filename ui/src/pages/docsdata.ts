// Pure helpers of the Docs and Code maps pages (no page code, so the unit
// tests import them directly).

// A doc section's value as shown: texts as they are, anything else as JSON.
export function sectionText(v: unknown): string {
  return typeof v === "string" ? v : JSON.stringify(v, null, 2);
}

// Whether a code map is still on its way to "done" or "error": a new map has
// no status yet, a revoked one is "pending", one being worked on "resolving".
export function codemapMoving(m: { status?: string }): boolean {
  return m.status === undefined || m.status === "" || m.status === "pending" || m.status === "resolving";
}

