// The compact read as the Search page draws it: numbered lines, not JSON.
// The route answers {"file", "text"} for one file and the views of several
// files as plain text, one after another; each view starts with its header
// "<path> (<n> lines; compact view, N: = original line)" and every kept line
// carries the file's own line number ("12: " or "12-40: " for a range).

export interface CompactRow {
  from: number; // 0 for a line without a number (a note, an error line)
  to: number;
  text: string;
}

export interface CompactView {
  file: string;
  head: string;
  rows: CompactRow[];
}

const headRe = /^(.+?) \(\d+ lines?; compact view/;
const rowRe = /^(\d+)(?:-(\d+))?: ?(.*)$/;
// A file of several that could not be read: "<path>: ERROR: <why>".
const errorRe = /^(.+?): ERROR: /;

function splitViews(text: string, file: string): CompactView[] {
  const out: CompactView[] = [];
  let cur: CompactView | null = null;
  for (const line of text.replace(/\r\n/g, "\n").split("\n")) {
    const h = headRe.exec(line) || (rowRe.test(line) ? null : errorRe.exec(line));
    if (h) {
      cur = { file: h[1], head: line, rows: [] };
      out.push(cur);
      continue;
    }
    if (!cur) {
      if (line === "") continue;
      cur = { file, head: "", rows: [] };
      out.push(cur);
    }
    const m = rowRe.exec(line);
    if (m) {
      const from = Number(m[1]);
      cur.rows.push({ from, to: m[2] ? Number(m[2]) : from, text: m[3] });
    } else cur.rows.push({ from: 0, to: 0, text: line });
  }
  // The empty line between two views and after the last belongs to none.
  for (const v of out) while (v.rows.length && v.rows[v.rows.length - 1].from === 0 && v.rows[v.rows.length - 1].text === "") v.rows.pop();
  return out;
}

// The views of an answer: the JSON object of one file, or the text of several.
export function compactViews(answer: unknown): CompactView[] {
  let text = typeof answer === "string" ? answer : "";
  let file = "";
  let obj: unknown = typeof answer === "object" && answer !== null ? answer : null;
  if (obj === null && text.trimStart().startsWith("{")) {
    try {
      obj = JSON.parse(text);
    } catch {
      obj = null;
    }
  }
  if (obj && typeof obj === "object" && !Array.isArray(obj)) {
    const o = obj as Record<string, unknown>;
    if (typeof o.text === "string") {
      text = o.text;
      file = typeof o.file === "string" ? o.file : "";
    }
  }
  return splitViews(text, file);
}
