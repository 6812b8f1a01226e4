// Builds the UI tree the program carries: node ui/build.mjs --out <folder>
//   [--version <program version>] [--mode <build mode>]
//
// Reads ui/src/, writes a fresh <folder> (built aside, then moved in place):
// scripts and style sheets minified by esbuild (target ES2020), the entry
// page's inline scripts and styles minified in place, Monaco's min/vs and its
// licence copied from the pinned npm package, build.json and manifest.json
// generated. Nothing is fetched and nothing is written outside <folder>.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.join(here, "src");
const monacoDir = path.join(here, "node_modules", "monaco-editor");

function args(argv) {
  const out = { version: "0.0.0", mode: "release" };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (i + 1 >= argv.length) throw new Error(`build.mjs: ${argv[i]} needs a value`);
    out[key] = argv[i + 1];
  }
  if (!out.out) throw new Error("build.mjs: --out <folder> is required");
  return out;
}

const opts = args(process.argv.slice(2));
const target = "es2020";

async function minifyJS(code, file) {
  const r = await esbuild.transform(code, { loader: "js", minify: true, target, sourcefile: file });
  return r.code.trimEnd();
}

async function minifyCSS(code, file) {
  const r = await esbuild.transform(code, { loader: "css", minify: true, target, sourcefile: file });
  return r.code.trimEnd();
}

// Inline <script> (without src) and <style> elements of a page, minified.
async function minifyPage(html, file) {
  const parts = [];
  const re = /(<script>)([\s\S]*?)(<\/script>)|(<style>)([\s\S]*?)(<\/style>)/g;
  let last = 0;
  for (let m; (m = re.exec(html)) !== null; ) {
    parts.push(html.slice(last, m.index));
    if (m[1]) {
      parts.push(m[1], await minifyJS(m[2], file), m[3]);
    } else {
      parts.push(m[4], await minifyCSS(m[5], file), m[6]);
    }
    last = re.lastIndex;
  }
  parts.push(html.slice(last));
  return parts.join("");
}

function walk(dir, rel = "") {
  const out = [];
  for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const r = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...walk(dir, r));
    else if (e.isFile()) out.push(r);
  }
  return out.sort();
}

function git(...a) {
  try {
    return execFileSync("git", ["-C", path.dirname(here), ...a], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    }).trim();
  } catch {
    return "";
  }
}

// The revision when the sources are a git checkout of their own, else empty.
function sourceRevision() {
  const top = git("rev-parse", "--show-toplevel");
  if (!top || fs.realpathSync(top) !== fs.realpathSync(path.dirname(here))) return null;
  const commit = git("rev-parse", "HEAD");
  if (!/^[0-9a-f]{40}$/.test(commit)) return null;
  return {
    commit,
    rev: Number.parseInt(git("rev-list", "--count", "HEAD"), 10) || 0,
    time: Number.parseInt(git("log", "-1", "--format=%ct"), 10) || 0,
  };
}

function majorMinor(v) {
  const m = /^\s*v?(\d+)\.(\d+)/.exec(v);
  return m ? `${m[1]}.${m[2]}` : "";
}

async function main() {
  const outDir = path.resolve(opts.out);
  const tmpDir = `${outDir}.tmp`;
  fs.rmSync(tmpDir, { recursive: true, force: true });
  fs.mkdirSync(tmpDir, { recursive: true });

  for (const rel of walk(srcDir)) {
    const from = path.join(srcDir, rel);
    const to = path.join(tmpDir, rel);
    fs.mkdirSync(path.dirname(to), { recursive: true });
    const ext = path.extname(rel);
    if (ext === ".js") {
      fs.writeFileSync(to, (await minifyJS(fs.readFileSync(from, "utf8"), rel)) + "\n");
    } else if (ext === ".css") {
      fs.writeFileSync(to, (await minifyCSS(fs.readFileSync(from, "utf8"), rel)) + "\n");
    } else if (ext === ".html") {
      fs.writeFileSync(to, await minifyPage(fs.readFileSync(from, "utf8"), rel));
    } else {
      fs.copyFileSync(from, to);
    }
  }

  const vs = path.join(monacoDir, "min", "vs");
  if (!fs.existsSync(vs)) {
    throw new Error(`build.mjs: ${vs} is missing — run scripts/setup (npm ci in ui/)`);
  }
  fs.cpSync(vs, path.join(tmpDir, "monaco", "vs"), { recursive: true });
  fs.copyFileSync(path.join(monacoDir, "LICENSE"), path.join(tmpDir, "monaco", "LICENSE"));

  const src = sourceRevision();
  const epoch = Number.parseInt(process.env.SOURCE_DATE_EPOCH || "", 10);
  const builtAt = epoch > 0 ? epoch : src && src.time > 0 ? src.time : Math.floor(Date.now() / 1000);
  const build = {
    version: opts.version,
    rev: src ? src.rev : 0,
    built_at: builtAt,
    commit: src ? src.commit : "",
    mode: opts.mode,
  };
  fs.writeFileSync(path.join(tmpDir, "build.json"), JSON.stringify(build, null, 2) + "\n");
  const mm = majorMinor(opts.version);
  const manifest = { base: "/", ui_version: opts.version, program_min: mm, program_max: mm };
  fs.writeFileSync(path.join(tmpDir, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");

  fs.rmSync(outDir, { recursive: true, force: true });
  fs.renameSync(tmpDir, outDir);
}

main().catch((err) => {
  console.error(String(err && err.stack ? err.stack : err));
  process.exit(1);
});
