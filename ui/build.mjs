// Builds the UI tree the program carries: node ui/build.mjs --out <folder>
//   [--version <program version>] [--mode <build mode>]
//
// Reads ui/src/ and writes a fresh <folder> (built aside, then moved in place):
//   index.html   the shell: src/index.html with its inline scripts and styles
//                minified, src/shell.css and the application bundle (Preact,
//                src/core/, src/app.tsx, src/pages.ts and every module of
//                src/pages/) written inline;
//   <name>.js    the page scripts (src/<name>.tsx) and lang.js (src/lang.ts),
//                each one bundle; the page scripts take Preact and src/core/
//                from the shell (window.ZV.mods), so every page shares one
//                copy of them;
//   lang/        one pack per src/lang/<code>.json as lang/<code>.js defining
//                window.ZorVaneLang_<code>, and lang/README.md;
//   README.md    the sources' notes (never served);
//   monaco/      Monaco's min/vs and its licence from the pinned npm package;
//   build.json, manifest.json   generated.
// esbuild (target ES2020) does all of it from ui/node_modules: nothing is
// fetched and nothing is written outside <folder>.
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

// The page scripts: output name → source.
const pageScripts = {
  "sidebar.js": "sidebar.tsx",
  "memtree.js": "memtree.tsx",
  "pinned.js": "pinned.tsx",
  "agents.js": "agents.tsx",
};

function moduleFiles(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir, { withFileTypes: true })
    .filter((e) => e.isFile() && /\.tsx?$/.test(e.name) && !/\.d\.ts$/.test(e.name))
    .map((e) => e.name)
    .sort();
}

const bundleOptions = {
  bundle: true,
  write: false,
  format: "iife",
  target,
  minify: true,
  charset: "utf8",
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "silent",
};

// In a page script, Preact, src/core/* and src/pages.ts are the shell's.
const sharedModules = {
  name: "zv-shared",
  setup(b) {
    b.onResolve({ filter: /^preact(\/hooks|\/jsx-runtime)?$/ }, (a) => ({ path: a.path, namespace: "zv-shared" }));
    b.onResolve({ filter: /^\.\.?\// }, (a) => {
      const abs = path.resolve(a.resolveDir, a.path);
      const rel = path.relative(srcDir, abs).split(path.sep).join("/").replace(/\.(tsx?|js)$/, "");
      if (rel.startsWith("core/") || rel === "pages") return { path: rel, namespace: "zv-shared" };
      return undefined;
    });
    b.onLoad({ filter: /.*/, namespace: "zv-shared" }, (a) => ({
      contents: `var m = window.ZV && window.ZV.mods[${JSON.stringify(a.path)}];
if (!m) throw new Error("the shell does not provide ${a.path}");
module.exports = m;`,
      loader: "js",
    }));
  },
};

function output(result, name) {
  const code = result.outputFiles[0].text.trimEnd();
  return code;
}

// The application bundle written into index.html.
async function appBundle() {
  const core = moduleFiles(path.join(srcDir, "core"));
  const pageMods = moduleFiles(path.join(srcDir, "pages"));
  const lines = [
    'import * as preact from "preact";',
    'import * as hooks from "preact/hooks";',
    'import * as jsx from "preact/jsx-runtime";',
    'import * as pageTable from "./pages.ts";',
    'import { start } from "./app.tsx";',
    ...core.map((f, i) => `import * as c${i} from "./core/${f}";`),
    ...pageMods.map((f) => `import "./pages/${f}";`),
    "window.ZV = { start, mods: {",
    '  "preact": preact, "preact/hooks": hooks, "preact/jsx-runtime": jsx, "pages": pageTable,',
    ...core.map((f, i) => `  ${JSON.stringify("core/" + f.replace(/\.tsx?$/, ""))}: c${i},`),
    "} };",
  ];
  const r = await esbuild.build({
    ...bundleOptions,
    stdin: { contents: lines.join("\n"), resolveDir: srcDir, sourcefile: "shell-entry.js", loader: "js" },
  });
  return output(r, "index.html");
}

async function scriptBundle(src, shared, define = {}) {
  const r = await esbuild.build({
    ...bundleOptions,
    entryPoints: [path.join(srcDir, src)],
    plugins: shared ? [sharedModules] : [],
    define,
  });
  return output(r, src);
}

// A script written inline must not close its element early.
function inlineSafe(code, what) {
  if (/<\/script|<!--/i.test(code)) throw new Error(`build.mjs: ${what} holds "</script" or "<!--"`);
  return code;
}

function checkPack(node, where) {
  if (!node || typeof node !== "object" || Array.isArray(node)) throw new Error(`build.mjs: ${where} is not an object`);
  for (const [k, v] of Object.entries(node)) {
    if (!/^[A-Za-z0-9_]+$/.test(k)) throw new Error(`build.mjs: ${where}: bad key ${JSON.stringify(k)}`);
    if (typeof v === "string") continue;
    checkPack(v, `${where}.${k}`);
  }
}

function packCodes() {
  const codes = fs
    .readdirSync(path.join(srcDir, "lang"))
    .map((f) => /^([a-z]{2,3})\.json$/.exec(f))
    .filter(Boolean)
    .map((m) => m[1])
    .sort();
  if (!codes.includes("en")) throw new Error("build.mjs: src/lang/en.json, the reference pack, is missing");
  return ["en", ...codes.filter((c) => c !== "en")];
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

  const write = (rel, data) => {
    const to = path.join(tmpDir, rel);
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.writeFileSync(to, data);
  };

  // The entry page.
  const css = await minifyCSS(fs.readFileSync(path.join(srcDir, "shell.css"), "utf8"), "shell.css");
  const app = inlineSafe(await appBundle(), "the application bundle");
  let page = await minifyPage(fs.readFileSync(path.join(srcDir, "index.html"), "utf8"), "index.html");
  for (const [mark, text] of [
    ["<!--zv:style-->", `<style>${inlineSafe(css, "shell.css")}</style>`],
    ["<!--zv:app-->", `<script>${app}</script>`],
  ]) {
    if (!page.includes(mark)) throw new Error(`build.mjs: src/index.html lacks ${mark}`);
    page = page.replace(mark, () => text);
  }
  write("index.html", page);

  // The page scripts and the translation engine.
  for (const [name, src] of Object.entries(pageScripts)) write(name, (await scriptBundle(src, true)) + "\n");
  const codes = packCodes();
  write("lang.js", (await scriptBundle("lang.ts", false, { __ZV_PACKS__: JSON.stringify(codes) })) + "\n");

  // The language packs.
  for (const code of codes) {
    const file = path.join(srcDir, "lang", `${code}.json`);
    let pack;
    try {
      pack = JSON.parse(fs.readFileSync(file, "utf8"));
    } catch (err) {
      throw new Error(`build.mjs: src/lang/${code}.json: ${err.message}`);
    }
    checkPack(pack, `src/lang/${code}.json`);
    write(`lang/${code}.js`, `window.ZorVaneLang_${code}=${JSON.stringify(pack)};\n`);
  }
  fs.copyFileSync(path.join(srcDir, "lang", "README.md"), path.join(tmpDir, "lang", "README.md"));
  fs.copyFileSync(path.join(srcDir, "README.md"), path.join(tmpDir, "README.md"));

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
