// Whether the file editor may open a file writable. A save writes the model's
// value back, so the editor opens a file writable only when that value is
// byte for byte the file: the text arrived intact (its hash matches the one
// the daemon computed over the bytes on disk), it uses one kind of line end,
// and the editor's model reproduces it exactly. Otherwise the file opens
// read-only with the reason.

export type Eol = "\n" | "\r\n";
export type EolKind = "lf" | "crlf" | "mixed" | "none";

export function eolKind(text: string): EolKind {
  let crlf = 0;
  let lf = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10) {
      if (i > 0 && text.charCodeAt(i - 1) === 13) crlf++;
      else lf++;
    } else if (c === 13 && text.charCodeAt(i + 1) !== 10) {
      return "mixed"; // a lone CR: the editor would turn it into a line end
    }
  }
  if (crlf && lf) return "mixed";
  if (crlf) return "crlf";
  if (lf) return "lf";
  return "none";
}

// The end of line a model of this text gets.
export function eolOf(text: string): Eol {
  return eolKind(text) === "crlf" ? "\r\n" : "\n";
}

// The content hash: the first 16 hexadecimal digits of SHA-256 over the
// text's UTF-8 bytes (WebCrypto in the browser, node:crypto's webcrypto in
// tests).
export async function contentHash(text: string, subtle: SubtleCrypto = crypto.subtle): Promise<string> {
  const digest = await subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0"))
    .join("")
    .slice(0, 16);
}

export type EditRefusal = "hash" | "mixed" | "model" | "";

// The reason a file must open read-only, or "" when it may be edited.
// `modelValue` is the value of a model made from `text` with eolOf(text); a
// byte-order mark or any other change the editor makes shows up there.
export async function editRefusal(
  text: string,
  hash: string,
  modelValue: string,
  subtle?: SubtleCrypto,
): Promise<EditRefusal> {
  if ((await contentHash(text, subtle)) !== hash) return "hash";
  if (eolKind(text) === "mixed") return "mixed";
  if (modelValue !== text) return "model";
  return "";
}
