// The compare report ({"result": text}) read into two sides and a verdict,
// so the page can draw them as two columns. A report it cannot read keeps
// its text as `error` and nothing else is made up.

export type Verdict = "" | "diverged" | "insync" | "none";

export interface CompareItem {
  item: string;
  line: number;
}

export interface CompareSide {
  label: string;
  count: number;
  only: CompareItem[];
}

export interface CompareView {
  error: string;
  a: CompareSide;
  b: CompareSide;
  verdict: Verdict;
  verdictText: string;
  shared: number;
}

const emptySide = (): CompareSide => ({ label: "", count: 0, only: [] });

export function parseCompare(text: string): CompareView {
  const view: CompareView = { error: "", a: emptySide(), b: emptySide(), verdict: "", verdictText: "", shared: 0 };
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  if (lines[0] !== "=== code_compare ===") {
    view.error = text.trim();
    return view;
  }
  let into: CompareSide | null = null;
  for (const line of lines.slice(1)) {
    let m: RegExpExecArray | null;
    if ((m = /^([AB]): (.*?)  \((\d+) items\)$/.exec(line))) {
      const side = m[1] === "A" ? view.a : view.b;
      side.label = m[2];
      side.count = Number(m[3]);
    } else if (line.startsWith("VERDICT: ")) {
      view.verdictText = line.slice("VERDICT: ".length);
      if (line.startsWith("VERDICT: DIVERGED")) {
        view.verdict = "diverged";
        const s = /(\d+) shared\.$/.exec(line);
        view.shared = s ? Number(s[1]) : 0;
      } else if (line.startsWith("VERDICT: IN SYNC")) {
        view.verdict = "insync";
        const s = /same (\d+) item/.exec(line);
        view.shared = s ? Number(s[1]) : 0;
      } else {
        view.verdict = "none";
      }
    } else if ((m = /^Only in ([AB]) \(/.exec(line))) {
      into = m[1] === "A" ? view.a : view.b;
    } else if (into && (m = /^  (.*\S)\s{2,}line (\d+)$/.exec(line))) {
      into.only.push({ item: m[1], line: Number(m[2]) });
    } else if (line.trim() === "") {
      continue;
    }
  }
  if (!view.verdict) view.error = text.trim();
  return view;
}
