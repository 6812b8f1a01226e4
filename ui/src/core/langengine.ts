// The translation engine's pure part: a pack is a nested object of texts with
// "{{var}}" placeholders; a key is a dotted path into it. A key missing from
// the chosen pack is taken from the English one, and a key missing from both
// shows as the key itself, so a gap is visible but never blank.

export type Pack = { [key: string]: string | Pack };
export type Vars = Record<string, string | number>;

// The text at a dotted key, or undefined when the pack has none there.
export function lookup(pack: Pack | undefined, key: string): string | undefined {
  let node: string | Pack | undefined = pack;
  for (const part of key.split(".")) {
    if (node === undefined || typeof node === "string") return undefined;
    node = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
  }
  return typeof node === "string" ? node : undefined;
}

// Replaces each "{{name}}" with vars[name]; a placeholder without a value
// stays as written.
export function fill(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

export function translate(pack: Pack | undefined, english: Pack | undefined, key: string, vars?: Vars): string {
  const text = lookup(pack, key) ?? lookup(english, key) ?? key;
  return fill(text, vars);
}

// Every dotted key of a pack, sorted.
export function keysOf(pack: Pack, prefix = ""): string[] {
  const out: string[] = [];
  for (const [k, v] of Object.entries(pack)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.push(key);
    else out.push(...keysOf(v, key));
  }
  return out.sort();
}

// The placeholder names of one text, sorted and without repeats.
export function placeholders(text: string): string[] {
  const names = new Set<string>();
  for (const m of text.matchAll(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g)) names.add(m[1]);
  return [...names].sort();
}

// The pack code for a language tag ("pt-BR" → "pt"), or "" when no pack of
// `codes` serves it. A tag must have the form the daemon accepts.
export function packFor(tag: string | undefined | null, codes: readonly string[]): string {
  if (!tag || !/^[A-Za-z]{2,8}(-[A-Za-z0-9]{2,8})*$/.test(tag)) return "";
  const lower = tag.toLowerCase();
  if (codes.includes(lower)) return lower;
  const primary = lower.split("-")[0];
  return codes.includes(primary) ? primary : "";
}
