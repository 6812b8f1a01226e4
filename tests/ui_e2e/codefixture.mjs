// The code fixtures of the dashboard's browser tests: a small git repository
// with two branches and a merge, holding Go and Python files whose calls make
// a flow with a cycle and a call to an outside function, and a second, plain
// folder that a test adds through the folder browser.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

function write(dir, rel, text) {
  const f = path.join(dir, rel);
  fs.mkdirSync(path.dirname(f), { recursive: true });
  fs.writeFileSync(f, text);
}

function git(dir, ...args) {
  execFileSync("git", ["-C", dir, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      GIT_AUTHOR_NAME: "Fixture",
      GIT_AUTHOR_EMAIL: "fixture@example.com",
      GIT_COMMITTER_NAME: "Fixture",
      GIT_COMMITTER_EMAIL: "fixture@example.com",
      GIT_CONFIG_NOSYSTEM: "1",
      GIT_CONFIG_GLOBAL: "/dev/null",
    },
  });
}

// Symbols the tests look for, with the file and line where they are defined.
export const codeFacts = {
  flowRoot: "Checkout",
  symbol: { name: "ApplyDiscount", file: "shop/pricing.go", line: 13 },
  grep: { pattern: "total \\+?= ", file: "shop/cart.go" },
};

export function makeCodeRepo(dir) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  git(dir, "config", "commit.gpgsign", "false");
  write(
    dir,
    "shop/cart.go",
    [
      "package shop",
      "",
      'import "fmt"',
      "",
      "// Cart holds the prices of the items in a basket.",
      "type Cart struct {",
      "\tItems []int",
      "}",
      "",
      "// Total adds up the prices of the cart.",
      "func Total(c Cart) int {",
      "\ttotal := 0",
      "\tfor _, p := range c.Items {",
      "\t\ttotal += p",
      "\t}",
      "\treturn total",
      "}",
      "",
      "// Checkout prices the cart and prints the receipt.",
      "func Checkout(c Cart, code string) int {",
      "\tsum := ApplyDiscount(Total(c), code)",
      '\tfmt.Println("total", sum)',
      "\treturn Settle(sum, 0)",
      "}",
      "",
    ].join("\n"),
  );
  write(
    dir,
    "shop/pricing.go",
    [
      "package shop",
      "",
      "// Discounts by code, in percent.",
      "var discounts = map[string]int{",
      '\t"SPRING": 10,',
      '\t"VIP":    25,',
      "}",
      "",
      "// ApplyDiscount takes the percentage of the code off the sum.",
      "// An unknown code leaves the sum as it is; the sum never goes",
      "// below zero.",
      "//",
      "func ApplyDiscount(sum int, code string) int {",
      "\tpct := discounts[code]",
      "\treturn clampZero(sum - sum*pct/100)",
      "}",
      "",
      "func clampZero(v int) int {",
      "\tif v < 0 {",
      "\t\treturn 0",
      "\t}",
      "\treturn v",
      "}",
      "",
      "// Settle and Retry call each other until the tries run out.",
      "func Settle(sum int, tries int) int {",
      "\tif tries > 2 {",
      "\t\treturn sum",
      "\t}",
      "\treturn Retry(sum, tries+1)",
      "}",
      "",
      "func Retry(sum int, tries int) int {",
      "\treturn Settle(sum, tries)",
      "}",
      "",
    ].join("\n"),
  );
  write(
    dir,
    "tools/report.py",
    [
      '"""Prints a sales report."""',
      "",
      "",
      "def load_rows(path):",
      '    with open(path, encoding="utf-8") as f:',
      "        return [line.split(',') for line in f]",
      "",
      "",
      "def summarize(rows):",
      "    total = 0",
      "    for row in rows:",
      "        total += int(row[1])",
      "    return total",
      "",
      "",
      "class Report:",
      "    def __init__(self, path):",
      "        self.path = path",
      "",
      "    def render(self):",
      "        rows = load_rows(self.path)",
      '        return "total: %d" % summarize(rows)',
      "",
    ].join("\n"),
  );
  write(dir, "README.md", "# Shop\n\nA small shop used by the dashboard's tests.\n");
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "Cart, pricing and the report");
  git(dir, "checkout", "-q", "-b", "feature");
  write(
    dir,
    "tools/export.py",
    [
      '"""Exports the report as text."""',
      "",
      "from report import Report",
      "",
      "",
      "def export(path, out):",
      "    text = Report(path).render()",
      '    with open(out, "w", encoding="utf-8") as f:',
      "        f.write(text)",
      "",
    ].join("\n"),
  );
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "Export the report");
  git(dir, "checkout", "-q", "main");
  write(dir, "README.md", "# Shop\n\nA small shop used by the dashboard's tests.\n\nRun `go test`.\n");
  git(dir, "commit", "-q", "-am", "How to test");
  git(dir, "merge", "-q", "--no-ff", "-m", "Merge feature", "feature");
  return dir;
}

// A plain folder with one Go and one Python file.
export function makePlainFolder(dir) {
  write(dir, "calc/add.go", "package calc\n\n// Add adds two numbers.\nfunc Add(a, b int) int {\n\treturn a + b\n}\n\nfunc Twice(a int) int {\n\treturn Add(a, a)\n}\n");
  write(dir, "calc/mul.py", "def mul(a, b):\n    return a * b\n\n\ndef square(a):\n    return mul(a, a)\n");
  return dir;
}
