// Texts of the project and code pages with their numbers formatted for the
// chosen language (Intl) before they fill the placeholders.
import { num } from "../core/format";
import { t } from "../core/lang";

export function tn(key: string, vars: Record<string, string | number>): string {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(vars)) out[k] = typeof v === "number" ? num(v) : v;
  return t(key, out);
}
