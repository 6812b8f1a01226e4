// Runs the dashboard's unit tests: node ui/test/run.mjs <scratch folder>
// [uiembed folder]. Each ui/test/*.test.mjs is bundled by esbuild (so it can
// import the TypeScript sources directly) into the scratch folder and run by
// `node --test`. The pack test reads the built packs of the uiembed folder
// (ZV_UI_TREE).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const [scratch, tree] = process.argv.slice(2);
if (!scratch) {
  console.error("usage: node run.mjs <scratch folder> [uiembed folder]");
  process.exit(2);
}
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });
const tests = fs.readdirSync(here).filter((f) => f.endsWith(".test.mjs")).sort();
const outs = [];
for (const t of tests) {
  const out = path.join(scratch, t);
  await esbuild.build({
    entryPoints: [path.join(here, t)],
    outfile: out,
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node18",
    jsx: "automatic",
    jsxImportSource: "preact",
    logLevel: "warning",
  });
  outs.push(out);
}
const env = { ...process.env };
if (tree) env.ZV_UI_TREE = path.resolve(tree);
env.ZV_UI_SRC = path.join(here, "..", "src");
const r = spawnSync(process.execPath, ["--test", ...outs], { stdio: "inherit", env });
process.exit(r.status === null ? 1 : r.status);
