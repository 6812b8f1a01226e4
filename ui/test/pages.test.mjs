// Units of the code pages' pure parts: call trees, the compare report, the
// index progress and the command words.
import { test } from "node:test";
import assert from "node:assert/strict";
import { branchKeys, connector, countNodes, flowNode, treeRows, treeSide } from "../src/pages/searchtree.ts";
import { parseCompare } from "../src/pages/searchcompare.ts";
import { lineRange, outlineRows } from "../src/pages/searchoutline.ts";
import { nextPoll, progressView } from "../src/pages/indexprogress.ts";
import { compactViews } from "../src/pages/searchcompact.ts";
import { actorOf, exportQuery, listQuery } from "../src/pages/timelinedata.ts";
import { mcpAddress, projectCommands, shellWord } from "../src/pages/commandswords.ts";
import { archiveBody, archiveCounts } from "../src/pages/projectsarchive.ts";

const leaf = (Symbol, extra = {}) => ({
  Symbol, Kind: "function", File: "a.go", Line: 1, Extern: false, Cycle: false, Children: null, ...extra,
});

// The flow answer of Checkout in the browser tests' fixture.
const flow = {
  ...leaf("Checkout"),
  Children: [
    { ...leaf("ApplyDiscount"), Children: [leaf("clampZero")] },
    leaf("Total"),
    leaf("Println", { File: "", Line: 0, Kind: "", Extern: true }),
    { ...leaf("Settle"), Children: [{ ...leaf("Retry"), Children: [leaf("Settle", { Cycle: true, File: "" })] }] },
  ],
};

test("a flow becomes rows with connectors, marks and collapsible branches", () => {
  const root = flowNode(flow);
  assert.equal(countNodes(root), 8);
  const rows = treeRows([root], new Set());
  assert.deepEqual(
    rows.map((r) => connector(r) + r.node.name + (r.node.mark ? ` (${r.node.mark})` : "")),
    [
      "Checkout",
      "├─ ApplyDiscount",
      "│  └─ clampZero",
      "├─ Total",
      "├─ Println (extern)",
      "└─ Settle",
      "   └─ Retry",
      "      └─ Settle (cycle)",
    ],
  );
  assert.deepEqual(branchKeys([root]), ["0", "0.0", "0.3", "0.3.0"]);
  const closed = treeRows([root], new Set(["0.3"]));
  assert.deepEqual(closed.map((r) => r.node.name), ["Checkout", "ApplyDiscount", "clampZero", "Total", "Println", "Settle"]);
  assert.equal(closed[5].open, false);
  assert.equal(closed[5].hasKids, true);
  assert.deepEqual(treeRows([root], new Set(["0"])).length, 1);
});

test("odd flow answers give nodes, never a throw", () => {
  for (const v of [null, 3, "x", [], { Children: "no" }, { Children: [null] }]) {
    const n = flowNode(v);
    assert.equal(typeof n.name, "string");
  }
  assert.equal(countNodes(flowNode({ Children: [null, {}] })), 3);
});

test("a tree side marks a name that repeats its path, and nodes with no file", () => {
  const side = treeSide(
    [
      { name: "A", file: "a.go", line: 3, kind: "function", children: [{ name: "Root", file: "r.go", line: 1, kind: "function", children: [{ name: "X", file: "x.go" }] }] },
      { name: "B", file: "", line: 0, kind: "" },
    ],
    "Root",
  );
  assert.deepEqual(side.map((n) => [n.name, n.mark]), [["A", ""], ["B", "extern"]]);
  assert.equal(side[0].children[0].mark, "cycle");
  assert.deepEqual(side[0].children[0].children, []);
  assert.deepEqual(treeSide(null, "Root"), []);
  const rows = treeRows(side, new Set());
  assert.deepEqual(rows.map(connector), ["", "└─ ", ""]);
});

test("compare reports become two columns and a verdict", () => {
  const diverged =
    "=== code_compare ===\nA: a.txt:1-3  (3 items)\nB: b.txt:1-3  (3 items)\n\n" +
    "VERDICT: DIVERGED \u2014 1 item(s) only in A, 1 only in B, 2 shared.\n\n" +
    'Only in A (a.txt:1-3):\n  "b"' + " ".repeat(37) + "  line 2\n\n" +
    'Only in B (b.txt:1-3):\n  "d   x"' + " ".repeat(33) + "  line 3\n";
  const v = parseCompare(diverged);
  assert.equal(v.error, "");
  assert.equal(v.verdict, "diverged");
  assert.equal(v.shared, 2);
  assert.deepEqual(v.a, { label: "a.txt:1-3", count: 3, only: [{ item: '"b"', line: 2 }] });
  assert.deepEqual(v.b, { label: "b.txt:1-3", count: 3, only: [{ item: '"d   x"', line: 3 }] });

  const same = parseCompare(
    "=== code_compare ===\nA: Settle (p.go:26-31)  (2 items)\nB: Retry (p.go:33-35)  (2 items)\n\n" +
      "VERDICT: IN SYNC \u2014 the two sides hold the same 2 item(s).\n",
  );
  assert.deepEqual([same.verdict, same.shared, same.a.label, same.b.count], ["insync", 2, "Settle (p.go:26-31)", 2]);
  assert.equal(parseCompare("=== code_compare ===\nA: x  (0 items)\nB: y  (0 items)\n\nVERDICT: no items matched on either side \u2014 check\n").verdict, "none");
  for (const bad of ["ERROR (side b): symbol not found in the index: \"Nope\"", "=== code_compare ===\nA: cut"]) {
    const e = parseCompare(bad);
    assert.equal(e.error, bad.trim());
    assert.equal(e.verdict, "");
  }
});

test("index progress: bar, ETA, the last run, and polling only while active and visible", () => {
  const running = progressView({ running: true, paused: false, phase: "parse", current: 3, total: 12, file: "a.go", eta_s: 7, message: "" });
  assert.deepEqual([running.active, running.fraction, running.etaS, running.last], [true, 0.25, 7, null]);
  assert.equal(nextPoll(running, true), 1000);
  assert.equal(nextPoll(running, false), null);
  const unknown = progressView({ running: true, current: 0, total: 0, eta_s: -1 });
  assert.deepEqual([unknown.fraction, unknown.etaS], [null, null]);
  const done = progressView({ running: false, phase: "done", current: 5, total: 5, eta_s: -1, files: 5, symbols: 13, duration_s: 0.4 });
  assert.deepEqual(done.last, { files: 5, symbols: 13, durationS: 0.4 });
  assert.equal(nextPoll(done, true), null);
  assert.equal(nextPoll(null, true), null);
  assert.equal(progressView({ running: true, current: 9, total: 4 }).fraction, 1);
  // The counts so far are the run's while it runs, never the ended run's.
  assert.deepEqual(progressView({ running: true, files_so_far: 40, symbols_so_far: 310 }).counted, { files: 40, symbols: 310 });
  assert.equal(running.counted, null);
  assert.equal(progressView({ running: false, files_so_far: 40, symbols_so_far: 310, files: 50, symbols: 400 }).counted, null);
});

test("the compact read becomes numbered rows, one view per file", () => {
  const one = compactViews(JSON.stringify({ file: "a.py", text: "a.py (30 lines; compact view, N: = original line)\n1: import os\n4-9: def run(x):\n" }));
  assert.deepEqual(one, [
    {
      file: "a.py",
      head: "a.py (30 lines; compact view, N: = original line)",
      rows: [
        { from: 1, to: 1, text: "import os" },
        { from: 4, to: 9, text: "def run(x):" },
      ],
    },
  ]);
  const two = compactViews("a.go (3 lines; compact view, N: = original line)\n1: package a\n\nb.go: ERROR: not found\n\nc.css (1 line; compact view, N: = original line)\n1: .x {}\n");
  assert.deepEqual(
    two.map((v) => [v.file, v.head, v.rows.map((r) => `${r.from}:${r.text}`)]),
    [
      ["a.go", "a.go (3 lines; compact view, N: = original line)", ["1:package a"]],
      ["b.go", "b.go: ERROR: not found", []],
      ["c.css", "c.css (1 line; compact view, N: = original line)", ["1:.x {}"]],
    ],
  );
  assert.deepEqual(compactViews(""), []);
});

test("command words quote the id for a shell, and the MCP address takes the port", () => {
  const cases = [
    ["shop", "shop"],
    ["my_proj-2.x", "my_proj-2.x"],
    ["it's", "'it'\\''s'"],
    ["a b", "'a b'"],
    ["$(rm -rf /)", "'$(rm -rf /)'"],
    ["", "''"],
  ];
  for (const [id, word] of cases) assert.equal(shellWord(id), word, id);
  const rows = projectCommands("zorvane", "a b");
  assert.ok(rows.length > 5);
  assert.ok(rows.every((r) => r.line.startsWith("zorvane ") && r.line.includes(" 'a b'")));
  assert.equal(rows.find((r) => r.key === "read")?.line, "zorvane read 'a b' <file> 1 80 --agent=<codename>");
  // The page's lines are the commands as they run: the reads and requests
  // carry the codename, the list and the procedure need none.
  for (const r of rows) assert.equal(r.line.endsWith(" --agent=<codename>"), r.agent, r.line);
  assert.deepEqual(rows.filter((r) => !r.agent).map((r) => r.key), ["archivelist", "procedure", "verify"]);
  assert.equal(mcpAddress("8766"), "http://127.0.0.1:8766/mcp");
  assert.equal(mcpAddress(""), "http://127.0.0.1:80/mcp");
});

test("archive: the dry run's table and the body of a scope", () => {
  const c = archiveCounts({
    buckets: [
      { db: "sessions", bucket: "savings", label: "call_log", group: "history", rows: 1, bytes: 234 },
      { db: "knowledge", bucket: "tasks", label: "tasks", group: "work", rows: 2, bytes: 10 },
      { db: "knowledge", bucket: "events", label: "events", group: "history", rows: 0, bytes: 0 },
    ],
    steps: 1, sessions: 0, tasks: 2, kept_live_sessions: 1, notes: ["n", 3],
  });
  assert.deepEqual(c.rows.map((r) => r.label), ["call_log", "events", "tasks"]);
  assert.deepEqual([c.totalRows, c.totalBytes, c.keptLive, c.notes], [3, 244, 1, ["n"]]);
  assert.deepEqual(archiveCounts({ buckets: null }).rows, []);
  assert.equal(archiveBody({ history: true, work: false, usage: true }, true), '{"history":true,"usage":true,"dry_run":true}');
  assert.equal(archiveBody({ history: false, work: true, usage: false }, false), '{"work":true}');
});

test("an outline shows a class folded until it is unfolded, its members below it", () => {
  const symbols = [
    { line: 1, end_line: 3, kind: "function", name: "load_rows" },
    { line: 16, end_line: 22, kind: "class", name: "Report", methods: [
      { line: 17, end_line: 18, kind: "method", name: "__init__" },
      { line: 20, end_line: 22, kind: "method", name: "render" },
    ] },
    { line: 30, kind: "variable", name: "LIMIT", methods: [] },
  ];
  const folded = outlineRows(symbols, new Set());
  assert.deepEqual(folded.map((r) => [r.name, r.depth, r.members, r.open]), [
    ["load_rows", 0, 0, false],
    ["Report", 0, 2, false],
    ["LIMIT", 0, 0, false],
  ]);
  const open = outlineRows(symbols, new Set(["1"]));
  assert.deepEqual(open.map((r) => `${r.key} ${r.name} ${lineRange(r)}`), [
    "0 load_rows 1–3",
    "1 Report 16–22",
    "1.0 __init__ 17–18",
    "1.1 render 20–22",
    "2 LIMIT 30",
  ]);
  assert.equal(open[1].open, true);
  // A key of a symbol without members opens nothing.
  assert.equal(outlineRows(symbols, new Set(["0", "2"])).length, 3);
  assert.deepEqual(outlineRows(null, new Set()), []);
});

test("the timeline's filters as the list and the export read them", () => {
  const f = { kind: " memory,task ", author: "me", query: "login", since: "2h", until: "", object: "" };
  assert.deepEqual(listQuery(f, 200), { kind: "memory,task", author: "me", q: "login", since: "2h", until: undefined, object: undefined, limit: 200 });
  assert.deepEqual(exportQuery(f, "csv", "view"), {
    format: "csv", scope: "view", kind: "memory,task", author: "me", query: "login", since: "2h", until: undefined, object: undefined,
  });
  // Everything: no filter goes along.
  assert.deepEqual(exportQuery(f, "json", "all"), { format: "json", scope: "all" });
  assert.equal(actorOf({ id: "e", ts: "", kind: "k", action: "a", agent: " ", author: "ann" }), "ann");
  assert.equal(actorOf({ id: "e", ts: "", kind: "k", action: "a", agent: "otter", author: "ann" }), "otter");
});
