// The fixture project of the browser tests: a small git repository with two
// branches and a merge; Go and Python files; LF, CRLF and mixed line ends; a
// byte-order mark; invalid UTF-8; a 3 MB file; a protected .env; a
// .gitignore; an excluded folder.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

function git(dir, ...args) {
  return execFileSync("git", ["-C", dir, ...args], {
    encoding: "utf8",
    env: {
      ...process.env,
      GIT_AUTHOR_NAME: "Fixture",
      GIT_AUTHOR_EMAIL: "fixture@example.invalid",
      GIT_COMMITTER_NAME: "Fixture",
      GIT_COMMITTER_EMAIL: "fixture@example.invalid",
      GIT_CONFIG_NOSYSTEM: "1",
      HOME: dir,
    },
  });
}

export function writeFixture(dir) {
  const w = (rel, data) => {
    const f = path.join(dir, rel);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, data);
  };
  fs.mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  w("go.mod", "module example.com/shop\n\ngo 1.19\n");
  w("lib/greet.go", "package lib\n\n// Greet returns a greeting for a name.\nfunc Greet(name string) string {\n\treturn \"hello \" + salutation() + name\n}\n");
  w("lib/salutation.go", "package lib\n\nfunc salutation() string {\n\treturn \"dear \"\n}\n");
  w("tools/report.py", "def total(rows):\n    return sum(r.amount for r in rows)\n\n\ndef report(rows):\n    return f\"total: {total(rows)}\"\n");
  w("text/lf.txt", "alpha\nbeta\ngamma\n");
  w("text/crlf.txt", "alpha\r\nbeta\r\ngamma\r\n");
  w("text/mixed.txt", "alpha\r\nbeta\ngamma\r\n");
  w("text/bom.txt", "\uFEFFalpha\nbeta\n");
  w("text/latin1.txt", Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a])); // "café" in Latin-1
  w("text/big.txt", "0123456789abcdef\n".repeat(3 * 1024 * 1024 / 17 + 1));
  w(".env", "SECRET_TOKEN=do-not-show\n");
  w(".gitignore", "build/\n*.log\n");
  w("build/out.log", "ignored\n");
  w("node_modules/dep/index.js", "module.exports = 1;\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "Shop: greeting and report");
  git(dir, "checkout", "-q", "-b", "feature");
  w("lib/farewell.go", "package lib\n\n// Farewell says goodbye.\nfunc Farewell(name string) string {\n\treturn \"bye \" + name\n}\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "Farewell");
  git(dir, "checkout", "-q", "main");
  w("tools/report.py", "def total(rows):\n    return sum(r.amount for r in rows)\n\n\ndef report(rows):\n    return f\"sum: {total(rows)}\"\n");
  git(dir, "commit", "-q", "-am", "Report says sum");
  git(dir, "merge", "-q", "--no-ff", "-m", "Merge feature", "feature");
  return dir;
}
