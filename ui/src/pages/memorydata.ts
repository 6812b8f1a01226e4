// The pure parts of the Checkpoints and Facts pages: the topic filter's
// choices and the word lists the fact form sends.

// The distinct topics of the records, sorted (the filter's choices).
export function topicsOf(rows: { topic?: string }[]): string[] {
  return [...new Set(rows.map((r) => r.topic || "").filter(Boolean))].sort();
}

// A comma- or space-separated list as its words.
export function wordList(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((w) => w.trim())
    .filter(Boolean);
}
