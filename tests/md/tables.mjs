// The tables of a markdown text as the npm `marked` lexer reads them (pinned
// in tests/npm): prints one JSON line, a list of tables, each with its header
// cells and its rows of cell texts.
//   node tables.mjs <tests/npm folder> <markdown file>
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [npm, file] = process.argv.slice(2);
const { marked } = await import(pathToFileURL(path.join(npm, "node_modules/marked/lib/marked.esm.js")).href);
const tables = [];
const walk = (tokens) => {
  for (const t of tokens) {
    if (t.type === "table") {
      tables.push({ header: t.header.map((c) => c.text), rows: t.rows.map((r) => r.map((c) => c.text)) });
    }
    if (t.tokens) walk(t.tokens);
  }
};
walk(marked.lexer(fs.readFileSync(file, "utf8")));
process.stdout.write(JSON.stringify(tables) + "\n");
