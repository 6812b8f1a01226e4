#!/usr/bin/env bash
# Side-by-side figures of the index and its readers against the reference
# tools, over the Go standard library (the sources of Debian's
# golang-1.19-src): the full index and the unchanged re-run against ctags and
# the stat walk, resting and peak memory, query, MCP and grep latencies
# against their targets and ripgrep (in process, and end to end as whole
# processes: curl and `zorvane grep` against the real daemon, in turn with rg,
# bench/grep_e2e.py), the views (caller and callee tree, outline, the file
# tree of 100,000 files, the events export, the topic brief), and the
# dashboard's large lists in
# headless chromium (bench/ui_bench.mjs). Prints one table with ratios, then
# the retrieval table: how often a definition's exact name finds it first,
# with universal-ctags as the oracle, over the Go, Python, Java, Rust, C and
# TypeScript corpora of bench/retrieval_bench.cpp; last the hook scripts'
# frequent paths (bench/hooks_bench.py).
#
# Usage: bench/compare.sh [build folder]   (default: build; run `make bench` first)
# Environment: ZV_COMPARE_SECONDS (seconds per MCP phase, default 5),
#              ZV_COMPARE_RUNS (hyperfine runs, default 3),
#              ZV_COMPARE_KEEP=1 keeps the raw outputs of every program,
#              ZV_COMPARE_100K=1 adds the 100,000-file tree (twelve copies of
#              the library): the full index against ctags, the daemon's
#              memory at rest 60 s after its full run and at the run's peak,
#              the first query after a run and the later ones, and MCP
#              code_query, the caller and callee tree and the outline
#              (several minutes more).
# Figures on a shared or busy machine are noisy: run it on an idle one.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECONDS_PER_PHASE=${ZV_COMPARE_SECONDS:-5}
RUNS=${ZV_COMPARE_RUNS:-3}
GOSRC=/usr/share/go-1.19/src

for tool in ctags rg hyperfine; do
  command -v "$tool" >/dev/null || { echo "compare: $tool missing (run scripts/setup)" >&2; exit 1; }
done
[ -d "$GOSRC" ] || { echo "compare: $GOSRC missing (install golang-1.19-src)" >&2; exit 1; }
for b in index_bench query_bench mcp_bench grep_bench retrieval_bench tasks_bench projectlist_bench planner_bench orchread_bench orchview_bench teamkeys_bench livebind_bench livehours_bench reports_bench procedure_bench agents_bench sessiontree_bench usagereaders_bench usagepass_bench sessiontree_service_bench overview_bench alerts_bench usageviews_bench usagenotice_bench views_bench filetree_bench history_bench memory_get_bench memberexport_bench; do
  [ -x "$BUILD/bench/bench_$b" ] || { echo "compare: $BUILD/bench/bench_$b missing (make bench)" >&2; exit 1; }
done
[ -x "$BUILD/zorvane-daemon" ] || { echo "compare: $BUILD/zorvane-daemon missing (make bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/zv-compare-XXXXXX)
[ -n "${ZV_COMPARE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
cp -r "$GOSRC" "$work/go-src"
cpus=$(nproc)

# Mean seconds of a command measured by hyperfine.
hf() {
  hyperfine --style none --runs "$RUNS" --warmup 1 --export-json "$work/hf.json" "$@" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' \
    "$work/hf.json"
}
# The first number after a label in a file.
num() { grep -m1 -- "$2" "$1" | sed -E "s/.*$2[^0-9]*([0-9.]+).*/\1/"; }

echo "compare: ctags, stat walk ($cpus processors)" >&2
t_ctags=$(hf "ctags -R --languages=Go -f /dev/null $work/go-src")
t_walk=$(hf "find $work/go-src -type f -printf '%s %T@\n' >/dev/null")

echo "compare: full index, unchanged re-run, memory" >&2
"$BUILD/bench/bench_index_bench" "$GOSRC" >"$work/index.txt" 2>&1
t_full=$(sed -nE 's/^full index: .* in ([0-9.]+)s .*/\1/p' "$work/index.txt")
t_rerun=$(sed -nE 's/^rerun, nothing changed, fresh store [^:]*: ([0-9.]+)s.*/\1/p' "$work/index.txt")

# The daemon itself: peak during its first full run of the tree, and at rest
# after a restart on that index (it opened the index and loaded its cache).
echo "compare: daemon memory (full run, restart, at rest)" >&2
python3 bench/rest_rss.py "$BUILD/zorvane-daemon" "$GOSRC" >"$work/rss.txt" 2>&1 || true
rest=$(sed -nE 's/^rest after a restart: VmRSS ([0-9]+)\.[0-9] MiB.*/\1/p' "$work/rss.txt")
peak=$(sed -nE 's/^peak during the full run: ([0-9]+)\.[0-9] MiB.*/\1/p' "$work/rss.txt")
big_rest=""; big_peak=""; fq0=""; fq1=""; big_ctags=""; big_full=""; big_q=""; big_mcp=""
big_tree=""; big_outline=""
if [ -n "${ZV_COMPARE_100K:-}" ]; then
  # The same twelve copies for the full index against ctags (hard links
  # where the file system allows) and for MCP.
  mkdir -p "$work/tree100k"
  for c in $(seq -w 1 12); do
    cp -al "$GOSRC" "$work/tree100k/c$c" 2>/dev/null || cp -r "$GOSRC" "$work/tree100k/c$c"
  done
  echo "compare: 100,000 files (full index against ctags)" >&2
  big_ctags=$(hf "ctags -R --languages=Go -f /dev/null $work/tree100k")
  "$BUILD/bench/bench_index_bench" "$work/tree100k" --full-only >"$work/index100k.txt" 2>&1 || true
  big_full=$(sed -nE 's/^full index: .* in ([0-9.]+)s .*/\1/p' "$work/index100k.txt")
  echo "compare: 100,000 files (daemon memory, first query)" >&2
  python3 bench/rest_rss.py "$BUILD/zorvane-daemon" "$GOSRC" --copies=12 --settle=60 \
    >"$work/rss100k.txt" 2>&1 || true
  big_rest=$(sed -nE 's/^rest after the full run per symbol: ([0-9]+) bytes.*/\1/p' "$work/rss100k.txt")
  big_peak=$(sed -nE 's/^peak during the full run: ([0-9]+)\.[0-9] MiB.*/\1/p' "$work/rss100k.txt")
  if [ -x "$BUILD/bench/bench_firstquery_bench" ]; then
    "$BUILD/bench/bench_firstquery_bench" "$GOSRC" --copies=12 --runs=1 >"$work/firstquery.txt" 2>&1 || true
    fq0=$(sed -nE 's/^run 0: .*first query after the run ([0-9.]+) ms.*/\1/p' "$work/firstquery.txt")
    fq1=$(sed -nE 's/^run 1: .*first query after the run ([0-9.]+) ms.*/\1/p' "$work/firstquery.txt")
    big_q=$(sed -nE 's/^run 1: .*later queries median ([0-9.]+) ms p99 ([0-9.]+) ms.*/\1 \2/p' "$work/firstquery.txt")
  fi
  echo "compare: 100,000 files (MCP)" >&2
  "$BUILD/bench/bench_mcp_bench" "$work/tree100k" "$SECONDS_PER_PHASE" >"$work/mcp100k.txt" 2>&1 || true
  big_mcp=$(grep -m1 ' 1 client(s)' "$work/mcp100k.txt" | sed -E 's/.*p50 ([0-9.]+)  p99 ([0-9.]+).*/\1 \2/')
  echo "compare: 100,000 files (caller and callee tree, outline)" >&2
  "$BUILD/bench/bench_views_bench" "$work/tree100k" >"$work/views100k.txt" 2>&1 || true
  big_tree=$(sed -nE 's/^tree ([^ ]+) up=5 down=5: median ([0-9.]+) ms.*/\1|\2/p' "$work/views100k.txt")
  big_outline=$(sed -nE 's/^outline ([^:]+): median ([0-9.]+) ms.*/\1|\2/p' "$work/views100k.txt")
  rm -rf "$work/tree100k"
fi
t_full2=""
if [ "$cpus" -gt 2 ] && command -v taskset >/dev/null; then
  echo "compare: full index on 2 processors" >&2
  taskset -c 0,1 "$BUILD/bench/bench_index_bench" "$GOSRC" --full-only >"$work/index2.txt" 2>&1
  t_full2=$(sed -nE 's/^full index: .* in ([0-9.]+)s .*/\1/p' "$work/index2.txt")
fi

echo "compare: queries" >&2
"$BUILD/bench/bench_query_bench" --go-src="$GOSRC" --no-copying >"$work/query.txt" 2>&1
# The first "ALL" row (the whole answer) of each index's section.
allRow() {
  awk -v sec="$1" '/^== / { on = !done && index($0, sec) > 0 }
    on && !done && /^  ALL / { print $3" "$4; done = 1 }' "$work/query.txt"
}
q_go=$(allRow "Go standard library")
q_syn=$(allRow "synthetic")

echo "compare: MCP" >&2
"$BUILD/bench/bench_mcp_bench" "$GOSRC" "$SECONDS_PER_PHASE" >"$work/mcp.txt" 2>&1
mcp1=$(grep -m1 ' 1 client(s)' "$work/mcp.txt" | sed -E 's/.*p50 ([0-9.]+)  p99 ([0-9.]+).*/\1 \2/')
mcp16=$(grep -m1 '16 client(s)' "$work/mcp.txt" | sed -E 's/.*= ([0-9]+) calls\/s.*/\1/')
ping=$(grep -m1 '^ping' "$work/mcp.txt" | sed -E 's/.*p50 ([0-9.]+)  p99 ([0-9.]+).*/\1 \2/')

echo "compare: grep against rg" >&2
"$BUILD/bench/bench_grep_bench" "$GOSRC" >"$work/grep.txt" 2>&1 || true
# Per pattern block: its title line (the last line before it that is not
# indented: "<kind> <pattern>"), then "ratio indexed/rg X, ...". Each block
# gives its own row.
grep_rows=$(awk '
  /^[^ ]/ { title=$0 }
  /indexed, warm cache:/ { name=title; idx=$4 }
  /rg \(every file\):/ { rg=$4 }
  /ratio indexed\/rg/ { gsub(",", "", $3); printf "%s|%s ms|%s ms|%s\n", name, idx, rg, $3 }
' "$work/grep.txt")

# Grep end to end: the real daemon on the tree, curl and `zorvane grep` as
# whole processes in turn with rg; per case
# "<case>|<median ms>|<rg median ms>|<ratio>".
e2e_rows=""; e2e100k_rows=""
if [ -x "$BUILD/zorvane" ]; then
  echo "compare: grep end to end (curl and zorvane grep against rg, whole processes)" >&2
  python3 bench/grep_e2e.py "$BUILD" "$GOSRC" --runs="$((RUNS * 5))" >"$work/grepe2e.txt" 2>&1 || true
  e2e_rows=$(sed -nE 's/^grep e2e (.*): median ([0-9.]+) ms, rg median ([0-9.]+) ms, ratio ([0-9.]+) .*/\1|\2|\3|\4/p' "$work/grepe2e.txt")
  if [ -n "${ZV_COMPARE_100K:-}" ]; then
    echo "compare: grep end to end, 100,000 files" >&2
    python3 bench/grep_e2e.py "$BUILD" "$GOSRC" --copies=12 --runs="$((RUNS * 3))" >"$work/grepe2e100k.txt" 2>&1 || true
    e2e100k_rows=$(sed -nE 's/^grep e2e (.*): median ([0-9.]+) ms, rg median ([0-9.]+) ms, ratio ([0-9.]+) .*/\1|\2|\3|\4/p' "$work/grepe2e100k.txt")
  fi
fi

echo "compare: caller and callee tree, outline" >&2
"$BUILD/bench/bench_views_bench" "$GOSRC" >"$work/views.txt" 2>&1 || true
# "<name>|<median ms>" each.
v_tree=$(sed -nE 's/^tree ([^ ]+) up=5 down=5: median ([0-9.]+) ms.*/\1|\2/p' "$work/views.txt")
v_outline=$(sed -nE 's/^outline ([^:]+): median ([0-9.]+) ms.*/\1|\2/p' "$work/views.txt")

echo "compare: file tree of 100,000 files" >&2
"$BUILD/bench/bench_filetree_bench" "$GOSRC" 5 100000 >"$work/filetree.txt" 2>&1 || true
# Per scope: "<scope>|<median ms>".
ft_rows=$(sed -nE 's/^filetree (\(no scope\)|scope=[a-z]+) +([0-9.]+) ms.*/\1|\2/p' "$work/filetree.txt")

echo "compare: events export (1,000,000 events)" >&2
"$BUILD/bench/bench_history_bench" 1000000 >"$work/history.txt" 2>&1 || true
ex_csv=$(sed -nE 's/^export csv: .* = ([0-9]+) events\/s.*/\1/p' "$work/history.txt")
ex_json=$(sed -nE 's/^export json: .* = ([0-9]+) events\/s.*/\1/p' "$work/history.txt")

echo "compare: topic brief (memory_get brief and topic)" >&2
"$BUILD/bench/bench_memory_get_bench" >"$work/memoryget.txt" 2>&1 || true
# "<median ms>|<p99 ms>".
brief_row=$(sed -nE 's/^  topic +[0-9]+ +([0-9.]+) +([0-9.]+) .*/\1|\2/p' "$work/memoryget.txt")

echo "compare: code map list and project map" >&2
"$BUILD/bench/bench_codemap_bench" "$GOSRC" >"$work/codemap.txt" 2>&1 || true
# Per view: "<name>|<median ms>|<target ms>".
view_rows=$(sed -nE 's/^GET (codemap list|map text) +median ([0-9.]+) ms .*target ([0-9]+) ms.*/\1|\2|\3/p' "$work/codemap.txt")

echo "compare: memory REST routes (10,000 notes, 50,000 events, 500 code maps)" >&2
"$BUILD/bench/bench_notes_bench" >"$work/notes.txt" 2>&1 || true
# Per route: "<name>|<median ms>|<p90 ms>|<target ms>".
note_rows=$(sed -nE 's/^GET (note list|notes|memory day|level1|note wait poll) +median +([0-9.]+) ms +p90 +([0-9.]+) ms +\(target ([0-9]+) ms.*/\1|\2|\3|\4/p' "$work/notes.txt")

echo "compare: HTML-form sanitiser" >&2
"$BUILD/bench/bench_htmlform_bench" >"$work/htmlform.txt" 2>&1 || true
# Per size: "<MiB>|<ms>|<MB/s>".
san_rows=$(sed -nE 's/^sanitize ([0-9]+) MiB: ([0-9.]+) ms, ([0-9]+) MB\/s.*/\1|\2|\3/p' "$work/htmlform.txt")

echo "compare: task store reads and dependency check (one core)" >&2
taskset -c 0 "$BUILD/bench/bench_tasks_bench" >"$work/tasks.txt" 2>&1 || true
# Per operation: "<name>|<median ms>|<p90 ms>|<target ms>".
task_rows=$(sed -nE 's/^([A-Za-z]+) +[0-9]+ tasks +median +([0-9.]+) ms +p90 +([0-9.]+) ms +\(target ([0-9]+) ms\).*/\1|\2|\3|\4/p' "$work/tasks.txt")

echo "compare: the dashboard's project list (50 projects, 20,000 events each)" >&2
"$BUILD/bench/bench_projectlist_bench" >"$work/projectlist.txt" 2>&1 || true
# "<median ms>|<p90 ms>".
plist_row=$(sed -nE 's/^project list .*median ([0-9.]+) ms +p90 ([0-9.]+) ms.*/\1|\2/p' "$work/projectlist.txt")

echo "compare: the manager's planner view (200,000 events, 500 tasks)" >&2
"$BUILD/bench/bench_planner_bench" >"$work/planner.txt" 2>&1 || true
# "<median ms>|<p90 ms>|<peak MiB>".
planner_row=$(sed -nE 's/^manager planner .*median ([0-9.]+) ms +p90 ([0-9.]+) ms .*peak rss growth ([0-9.]+) MiB.*/\1|\2|\3/p' "$work/planner.txt")

echo "compare: the live planner's prompt binding (200 open tasks, 30 days x 20,000 trace rows)" >&2
"$BUILD/bench/bench_livebind_bench" >"$work/livebind.txt" 2>&1 || true
# Per case: "<phase> <case>|<median ms>|<p99 ms>".
livebind_rows=$(sed -nE 's/^livebind ([a-z]+) +([a-z]+, [a-z]+) +median +([0-9.]+) ms +p99 +([0-9.]+) ms.*/\1 \2|\3|\4/p' "$work/livebind.txt")

echo "compare: the agent reports (20,000 reports over a year; a week of 2,000 sessions)" >&2
"$BUILD/bench/bench_reports_bench" >"$work/reports.txt" 2>&1 || true
# Per case: "<case>|<median ms>|<p99 ms>".
reports_rows=$(sed -nE 's/^reports (.+)  median ([0-9.]+) ms  p99 ([0-9.]+) ms.*/\1|\2|\3/p' "$work/reports.txt")

echo "compare: the usage report of an agent task (8,000 turns; 500 other tasks)" >&2
"$BUILD/bench/bench_agents_bench" --benchmark_filter=BM_BuildUsageReport >"$work/usagereport.txt" 2>&1 || true
# "<median ms>|<p90 ms>".
ur_med=$(sed -nE 's/^BM_BuildUsageReport.*_median +([0-9.]+) ms.*/\1/p' "$work/usagereport.txt")
ur_p90=$(sed -nE 's/^BM_BuildUsageReport.*_p90 +([0-9.]+) ms.*/\1/p' "$work/usagereport.txt")

echo "compare: the procedure view (31 days, 300,000 trace rows, 50,000 savings records)" >&2
"$BUILD/bench/bench_procedure_bench" >"$work/procedure.txt" 2>&1 || true
# "<median ms>|<p90 ms>|<peak MiB>" for the build and for the endpoint's first page.
proc_build_row=$(sed -nE 's/^procedure build .*median ([0-9.]+) ms +p90 ([0-9.]+) ms .*peak rss growth ([0-9.]+) MiB.*/\1|\2|\3/p' "$work/procedure.txt")
proc_page_row=$(sed -nE 's/^procedure endpoint .*median ([0-9.]+) ms +p90 ([0-9.]+) ms .*peak rss growth ([0-9.]+) MiB.*/\1|\2|\3/p' "$work/procedure.txt")
echo "compare: the session tree of a heavy day (300 sessions, 50,000 trace rows, 20,000 events, 80 commits)" >&2
"$BUILD/bench/bench_sessiontree_bench" >"$work/sessiontree.txt" 2>&1 || true
# Per case: "<case>|<median ms>|<p90 ms>|<peak MiB>".
stree_rows=$(sed -nE 's/^sessiontree ([a-z]+) +median ([0-9.]+) ms +p90 ([0-9.]+) ms +peak rss growth ([0-9.]+) MiB.*/\1|\2|\3|\4/p' "$work/sessiontree.txt")
echo "compare: the usage log readers (500 MB of Claude Code transcripts, 100 MB of Codex logs, one 8 MiB line)" >&2
"$BUILD/bench/bench_usagereaders_bench" >"$work/usagereaders.txt" 2>&1 || true
# Per reader: "<tool>|<MB/s>|<lines/s>"; then the peak RSS of the 8 MiB line in MB.
usage_rows=$(sed -nE 's/^(claude_code|codex) +.* median [0-9.]+ s +([0-9.]+) MB\/s +([0-9]+) lines\/s.*/\1|\2|\3/p' "$work/usagereaders.txt")
usage_bigline=$(sed -nE 's/^8 MiB line +peak RSS ([0-9.]+) MB.*/\1/p' "$work/usagereaders.txt")
echo "compare: the usage collection pass (2,000 files, 500 MB; then unchanged) and GET /api/usage (20 projects, 90 days)" >&2
"$BUILD/bench/bench_usagepass_bench" >"$work/usagepass.txt" 2>&1 || true
# "<MB/s>|<seconds>", "<files opened>|<ms>", "<median ms>|<p99 ms>".
upass_first=$(sed -nE 's/^usage pass first .* in ([0-9.]+) s +([0-9.]+) MB\/s.*/\2|\1/p' "$work/usagepass.txt")
upass_second=$(sed -nE 's/^usage pass unchanged files opened ([0-9]+) +([0-9.]+) ms.*/\1|\2/p' "$work/usagepass.txt")
upass_get=$(sed -nE 's/^GET \/api\/usage .*median ([0-9.]+) ms +p99 ([0-9.]+) ms.*/\1|\2/p' "$work/usagepass.txt")
echo "compare: the usage analysis views (insights over 5,000 session facts, pattern over 90 days of hour rows)" >&2
"$BUILD/bench/bench_usageviews_bench" >"$work/usageviews.txt" 2>&1 || true
# "<median ms>|<p99 ms>" each.
uviews_insights=$(sed -nE 's/^GET \/api\/usage\/insights .*median ([0-9.]+) ms +p99 ([0-9.]+) ms.*/\1|\2/p' "$work/usageviews.txt")
uviews_pattern=$(sed -nE 's/^GET \/api\/usage\/pattern .*median ([0-9.]+) ms +p99 ([0-9.]+) ms.*/\1|\2/p' "$work/usageviews.txt")
echo "compare: the usage notice on a start answer (caps in force, 20,000 raw rows today; cold and cached)" >&2
"$BUILD/bench/bench_usagenotice_bench" >"$work/usagenotice.txt" 2>&1 || true
# "<median ms>|<p99 ms>" of each.
unotice_cold=$(sed -nE 's/^usage notice cold .*median ([0-9.]+) ms +p99 ([0-9.]+) ms.*/\1|\2/p' "$work/usagenotice.txt")
unotice_cached=$(sed -nE 's/^usage notice cached .*median ([0-9.]+) ms +p99 ([0-9.]+) ms.*/\1|\2/p' "$work/usagenotice.txt")
echo "compare: the session tree service over that day in a 100 MB archive (gathering, cached answer, 201 views)" >&2
"$BUILD/bench/bench_sessiontree_service_bench" >"$work/stservice.txt" 2>&1 || true
# Per case: "<case>|<median ms>|<p90 ms>"; the full cache's resident MiB.
stsvc_rows=$(sed -nE 's/^sessiontree service ([a-z]+) +median ([0-9.]+) ms +p90 ([0-9.]+) ms.*/\1|\2|\3/p' "$work/stservice.txt")
stsvc_full=$(sed -nE 's/^sessiontree service full +([0-9]+) views cached, resident ([0-9.]+) MiB.*/\1|\2/p' "$work/stservice.txt")
echo "compare: the super-overview over eight days of 50 sessions (day node cold and warm, one stretch)" >&2
"$BUILD/bench/bench_overview_bench" >"$work/overview.txt" 2>&1 || true
# Per case: "<case>|<median ms>|<p90 ms>|<peak MiB>".
ov_rows=$(sed -nE 's/^overview (day cold|day warm|stretch warm) +median ([0-9.]+) ms +p90 ([0-9.]+) ms +peak rss growth ([0-9.]+) MiB.*/\1|\2|\3|\4/p' "$work/overview.txt")
echo "compare: the alert list over 20 projects (7 days of trace, 50,000 rows and 200 sessions each): one pass, the cached answer" >&2
"$BUILD/bench/bench_alerts_bench" >"$work/alerts.txt" 2>&1 || true
# Per case: "<case>|<median ms>|<p90 ms>".
alerts_rows=$(sed -nE 's/^alerts (pass|cached) +median ([0-9.]+) ms +p90 ([0-9.]+) ms.*/\1|\2|\3/p' "$work/alerts.txt")
echo "compare: the member export (zip) of one member with 100,000 and 1,000,000 timeline events" >&2
"$BUILD/bench/bench_memberexport_bench" >"$work/memberexport.txt" 2>&1 || true
# Per size: "<events>|<MB/s>|<peak anonymous MB>"; then the peak difference.
mexp_rows=$(sed -nE 's/^member export zip, ([0-9]+) events: .* = ([0-9.]+) MB\/s .*peak anonymous memory \+([0-9.]+) MB.*/\1|\2|\3/p' "$work/memberexport.txt")
mexp_diff=$(sed -nE 's/^member export zip: peak memory difference .*: ([0-9.-]+) MB.*/\1/p' "$work/memberexport.txt")
echo "compare: the live planner's hours view (50 tasks, 200 sessions, 31 days x 20,000 trace rows) and dependency states" >&2
"$BUILD/bench/bench_livehours_bench" >"$work/livehours.txt" 2>&1 || true
# Per case: "<case>|<median ms>|<p99 ms>".
livehours_rows=$(sed -nE 's/^livehours (.+[^ ]) +median +([0-9.]+) ms +p99 +([0-9.]+) ms.*/\1|\2|\3/p' "$work/livehours.txt")

echo "compare: the poll of an open conversation (last 100 events of 1 and 64 MiB streams)" >&2
"$BUILD/bench/bench_orchread_bench" >"$work/orchread.txt" 2>&1 || true
# Per size: "<MiB>|<median ms>|<p90 ms>|<bytes read>".
orch_rows=$(sed -nE 's/^orch read last 100 of ([0-9]+) MiB .*median ([0-9.]+) ms p90 ([0-9.]+) ms, ([0-9]+) bytes.*/\1|\2|\3|\4/p' "$work/orchread.txt")
echo "compare: the Agents page's window view (20,000 events, 300 sessions, 50 conversations, 5,000 trace rows)" >&2
"$BUILD/bench/bench_orchview_bench" >"$work/orchview.txt" 2>&1 || true
# "<median ms>|<p99 ms>|<peak MiB>".
orchview_row=$(sed -nE 's/^orch view .*median ([0-9.]+) ms p99 ([0-9.]+) ms, peak rss growth ([0-9.]+) MiB.*/\1|\2|\3/p' "$work/orchview.txt")
echo "compare: team keys (4 KiB team event, key lookup with the machine key derived)" >&2
"$BUILD/bench/bench_teamkeys_bench" >"$work/teamkeys.txt" 2>&1 || true
# Per operation: "<name>|<median us>|<p90 us>".
teamkey_rows=$(sed -nE 's/^(seal 4 KiB team event|open 4 KiB team event|teamKeyFor, warm machine key) +median +([0-9.]+) us +p90 +([0-9.]+) us.*/\1|\2|\3/p' "$work/teamkeys.txt")
teamkey_derivations=$(sed -nE 's/^machine key derivations: ([0-9]+)/\1/p' "$work/teamkeys.txt")

echo "compare: team event log (replay of received events, archive put at its cap)" >&2
"$BUILD/bench/bench_teamlog_bench" >"$work/teamlog.txt" 2>&1 || true
teamlog_rate=$(sed -nE 's/^replay of [0-9]+ events: [0-9]+ applied, ([0-9]+) events per second.*/\1/p' "$work/teamlog.txt")
# Per bucket size: "<name>|<median us>|<p90 us>".
teamlog_rows=$(sed -nE 's/^(archive put, [^0-9]*[0-9,]+[a-z ]*[a-z]) +median +([0-9.]+) us +p90 +([0-9.]+) us.*/\1|\2|\3/p' "$work/teamlog.txt")

echo "compare: retrieval against ctags" >&2
"$BUILD/bench/bench_retrieval_bench" >"$work/retrieval.txt" 2>"$work/retrieval.err" || true
# Per corpus and part: "retrieval|<language>|<part>|<sampled>|<recorded>|<hit@1 landed>|<now>|<hit@5
# landed>|<now>|<MRR landed>|<now>".
ret_rows=$(grep '^retrieval|' "$work/retrieval.txt" || true)
ret_skipped=$(grep -B2 '^skipped:' "$work/retrieval.txt" | grep -E '^== |^skipped:' | paste -sd' ' || true)

echo "compare: dashboard lists in headless chromium" >&2
ui_rc=0
node bench/ui_bench.mjs "$BUILD/uiembed" >"$work/ui.txt" 2>&1 || ui_rc=$?
# Per case: "<name>|<first render>|<longest task>|<processor>" or "<name>|not built yet".
ui_rows=$(sed -nE \
  -e 's/^([^:]+): first render ([0-9.]+ ms), longest task while scrolling ([0-9.]+ ms)( \(processor ([0-9.]+ ms)\))?;.*/\1|\2|\3|\5/p' \
  -e 's/^([^:]+): (not built yet|failed).*/\1|\2/p' "$work/ui.txt")

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b else '-')" "$1" "$2"; }

echo
files=$(sed -nE 's/^full index: ([0-9]+) files, ([0-9]+) symbols.*/\1 candidate files, \2 symbols/p' "$work/index.txt")
echo "Measured on $cpus processors, $(date -u +%Y-%m-%d), Go standard library ($files)."
echo
echo "| what | zorvane | reference | ratio | target |"
echo "|---|---|---|---|---|"
echo "| full index (fresh tree) | ${t_full} s | ctags -R --languages=Go ${t_ctags} s | $(ratio "$t_full" "$t_ctags") x | <= 1.0 x ctags |"
[ -n "$t_full2" ] && echo "| full index, 2 processors (taskset -c 0,1) | ${t_full2} s | ctags ${t_ctags} s | $(ratio "$t_full2" "$t_ctags") x | <= 3 x ctags |"
echo "| unchanged re-run (fresh process) | ${t_rerun} s | stat walk ${t_walk} s | $(ratio "$t_rerun" "$t_walk") x | <= 0.3 s |"
echo "| daemon RSS at rest (restarted on the index) / peak during its full run | ${rest:-?} MiB / ${peak:-?} MiB | - | - | <= 150 / <= 300 MiB |"
if [ -n "${ZV_COMPARE_100K:-}" ]; then
  echo "| daemon RSS at rest 60 s after its full run, 100,000 files, per symbol / peak during the run | ${big_rest:-?} bytes / ${big_peak:-?} MiB | - | - | <= 300 bytes / <= 1,024 MiB |"
  echo "| first query after a run, 100,000 files (the process's first run / a later run) | ${fq0:-?} / ${fq1:-?} ms | - | - | <= 50 ms |"
  echo "| full index, 100,000 files | ${big_full:-?} s | ctags -R --languages=Go ${big_ctags} s | $(ratio "${big_full:-0}" "$big_ctags") x | <= 1.0 x ctags |"
  echo "| query, 100,000 files, after a run (median / p99, in process) | ${big_q// / \/ } ms | - | - | p99 <= 10 ms |"
  echo "| MCP code_query, 100,000 files, 1 client (p50 / p99) | ${big_mcp// / \/ } ms | - | - | p99 <= 15 ms |"
  [ -n "$big_tree" ] && echo "| caller and callee tree ${big_tree%%|*} up=5 down=5, 100,000 files (median) | ${big_tree##*|} ms | - | - | <= 150 ms |"
  [ -n "$big_outline" ] && echo "| outline ${big_outline%%|*}, 100,000 files (median) | ${big_outline##*|} ms | - | - | <= 5 ms |"
fi
[ -n "$v_tree" ] && echo "| caller and callee tree ${v_tree%%|*} up=5 down=5 (median) | ${v_tree##*|} ms | - | - | <= 150 ms |"
[ -n "$v_outline" ] && echo "| outline ${v_outline%%|*} (median) | ${v_outline##*|} ms | - | - | <= 5 ms |"
while IFS='|' read -r scope med; do
  [ -n "$scope" ] && echo "| file tree of 100,000 files, $scope (median) | $med ms | - | - | <= 1,000 ms |"
done <<<"$ft_rows"
[ -n "$ex_csv" ] && echo "| events export, 1,000,000 events, CSV / JSON | $ex_csv / ${ex_json:-?} events/s | - | - | >= 200,000 / >= 100,000 |"
[ -n "$brief_row" ] && echo "| topic brief (memory_get brief and topic; median / p99) | ${brief_row%%|*} / ${brief_row##*|} ms | - | - | p99 <= 2,200 ms |"
echo "| query, Go stdlib (median / p99, in process) | ${q_go// / \/ } ms | - | - | p50 <= 2, p99 <= 5 ms |"
echo "| query, 100,000 synthetic symbols (median / p99) | ${q_syn// / \/ } ms | - | - | p99 <= 5 ms |"
echo "| MCP code_query, 1 client (p50 / p99) | ${mcp1// / \/ } ms | ping ${ping// / \/ } ms | - | p99 <= 10 ms |"
echo "| MCP code_query, 16 clients | ${mcp16} calls/s | - | - | >= 2,000 calls/s |"
while IFS='|' read -r name idx rg r; do
  [ -z "$name" ] && continue
  case "$name" in
    literal*) target="<= 1.2 x rg" ;;
    *) target="<= 1.5 x rg" ;;
  esac
  echo "| grep $name (warm index) | $idx | rg $rg | $r x | $target |"
done <<<"$grep_rows"
while IFS='|' read -r name med rgm r; do
  [ -n "$name" ] && echo "| grep end to end, $name (whole process) | $med ms | rg $rgm ms | $r x | <= 1.0 x rg |"
done <<<"$e2e_rows"
while IFS='|' read -r name med rgm r; do
  [ -n "$name" ] && echo "| grep end to end, 100,000 files, $name (whole process) | $med ms | rg $rgm ms | $r x | <= 1.0 x rg |"
done <<<"$e2e100k_rows"
while IFS='|' read -r mib ms mbs; do
  [ -n "$mib" ] && echo "| HTML-form sanitiser, $mib MiB page | $mbs MB/s ($ms ms) | - | - | reported |"
done <<<"$san_rows"
while IFS='|' read -r name med target; do
  [ -n "$name" ] && echo "| $name, 500 code maps, 5,000 notes, 50,000 events (median) | $med ms | - | - | < $target ms |"
done <<<"$view_rows"
while IFS='|' read -r name med p90 target; do
  [ -n "$name" ] && echo "| GET $name, 10,000 notes, 50,000 events, 500 code maps (median / p90) | $med / $p90 ms | - | - | < $target ms |"
done <<<"$note_rows"
while IFS='|' read -r name med p90 target; do
  [ -n "$name" ] && echo "| tasks: $name, 5,000 tasks (median / p90) | $med / $p90 ms | - | - | < $target ms |"
done <<<"$task_rows"
if [ -n "$plist_row" ]; then
  echo "| GET /api/projects, 50 projects x 20,000 events (median / p90) | ${plist_row%%|*} / ${plist_row##*|} ms | - | - | < 50 ms |"
fi
if [ -n "$planner_row" ]; then
  IFS='|' read -r pl_med pl_p90 pl_mib <<<"$planner_row"
  echo "| GET manager/planner, 200,000 events x 500 tasks (median / p90, peak RSS growth) | $pl_med / $pl_p90 ms, $pl_mib MiB | - | - | < 2000 ms, < 100 MiB |"
fi
while IFS='|' read -r name med p99; do
  case "$name" in
  local*cold) tgt="p99 < 300 ms" ;;
  local*warm) tgt="p99 < 20 ms" ;;
  *) tgt="reported (publication of 200 ms elsewhere)" ;;
  esac
  [ -n "$name" ] && echo "| plannerLiveOnText $name (median / p99) | $med / $p99 ms | - | - | $tgt |"
done <<<"$livebind_rows"
while IFS='|' read -r name med p99; do
  [ -n "$name" ] && echo "| GET reports: $name (median / p99) | $med / $p99 ms | - | - | < 500 ms |"
done <<<"$reports_rows"
if [ -n "$ur_med" ]; then
  echo "| agentBuildReport, a task of 8,000 turns among 500 other tasks (median / p90) | $ur_med / $ur_p90 ms | - | - | < 100 ms |"
fi
if [ -n "$proc_build_row" ]; then
  IFS='|' read -r pb_med pb_p90 pb_mib <<<"$proc_build_row"
  echo "| buildProcedure, 31 days of 300,000 trace rows + 50,000 savings records (median / p90, peak RSS growth) | $pb_med / $pb_p90 ms, $pb_mib MiB | - | - | < 2000 ms, < 300 MiB |"
fi
if [ -n "$proc_page_row" ]; then
  IFS='|' read -r pp_med pp_p90 pp_mib <<<"$proc_page_row"
  echo "| GET procedure, first JSON page of that range (median / p90) | $pp_med / $pp_p90 ms | - | - | < 2500 ms |"
fi
while IFS='|' read -r name med p90 mib; do
  case "$name" in
  default) tgt="< 300 ms" ;;
  *) tgt="reported" ;;
  esac
  [ -n "$name" ] && echo "| buildSessionTree, heavy day, $name (median / p90, peak RSS growth) | $med / $p90 ms, $mib MiB | - | - | $tgt |"
done <<<"$stree_rows"
while IFS='|' read -r tool mbs lps; do
  case "$tool" in
  claude_code) tgt="> 300 MB/s" ;;
  *) tgt="reported" ;;
  esac
  [ -n "$tool" ] && echo "| usage log reader, $tool (MB/s, lines/s) | $mbs MB/s, $lps lines/s | - | - | $tgt |"
done <<<"$usage_rows"
[ -n "$usage_bigline" ] && echo "| usage log reader, one 8 MiB line (peak RSS) | $usage_bigline MB | - | - | < 64 MB |"
[ -n "$upass_first" ] && echo "| usage pass, first over 2,000 files / 500 MB (MB/s, s) | ${upass_first%%|*} MB/s, ${upass_first##*|} s | - | - | reported |"
[ -n "$upass_second" ] && echo "| usage pass, nothing changed (files opened, ms) | ${upass_second%%|*} opened, ${upass_second##*|} ms | - | - | 0 opened |"
[ -n "$upass_get" ] && echo "| GET /api/usage, 20 projects x 90 days (median / p99) | ${upass_get%%|*} / ${upass_get##*|} ms | - | - | reported |"
[ -n "$uviews_insights" ] && echo "| GET /api/usage/insights, 5,000 session facts (median / p99) | ${uviews_insights%%|*} / ${uviews_insights##*|} ms | - | - | reported |"
[ -n "$uviews_pattern" ] && echo "| GET /api/usage/pattern, 90 days x 3 tools x 5 models x 4 places (median / p99) | ${uviews_pattern%%|*} / ${uviews_pattern##*|} ms | - | - | reported |"
[ -n "$unotice_cold" ] && echo "| usage notice, cold, 20,000 rows today (median / p99) | ${unotice_cold%%|*} / ${unotice_cold##*|} ms | - | < 20 ms | reported |"
[ -n "$unotice_cached" ] && echo "| usage notice, from the 20 s cache (median / p99) | ${unotice_cached%%|*} / ${unotice_cached##*|} ms | - | < 1 ms | reported |"
while IFS='|' read -r name med p90; do
  case "$name" in
  gather) tgt="< 1000 ms" ;;
  cached) tgt="< 5 ms" ;;
  *) tgt="reported" ;;
  esac
  [ -n "$name" ] && echo "| sessionTreeFor, heavy day in a 100 MB archive, $name (median / p90) | $med / $p90 ms | - | - | $tgt |"
done <<<"$stsvc_rows"
while IFS='|' read -r name med p90 mib; do
  case "$name" in
  "day warm") tgt="< 200 ms" ;;
  "stretch warm") tgt="< 50 ms" ;;
  *) tgt="reported" ;;
  esac
  [ -n "$name" ] && echo "| super-overview, 8 days x 50 sessions, $name (median / p90, peak RSS growth) | $med / $p90 ms, $mib MiB | - | - | $tgt |"
done <<<"$ov_rows"
if [ -n "$stsvc_full" ]; then
  IFS='|' read -r sv_n sv_mib <<<"$stsvc_full"
  echo "| session tree cache full ($sv_n heavy views), resident | $sv_mib MiB | - | - | reported |"
fi
while IFS='|' read -r name med p90; do
  [ -n "$name" ] && echo "| alerts over 20 projects, $name (median / p90) | $med / $p90 ms | - | - | reported |"
done <<<"$alerts_rows"
while IFS='|' read -r n rate mb; do
  [ -n "$n" ] && echo "| member export zip, $n events (content written, peak anonymous memory) | $rate MB/s, $mb MB | - | - | >= 40 MB/s |"
done <<<"$mexp_rows"
[ -n "$mexp_diff" ] && echo "| member export zip, peak memory 1,000,000 vs 100,000 events | $mexp_diff MB | - | - | < 16 MB |"
while IFS='|' read -r name med p99; do
  case "$name" in
  taskDeps*) tgt="p99 < 20 ms" ;;
  *) tgt="p99 < 300 ms warm" ;;
  esac
  [ -n "$name" ] && echo "| $name (median / p99) | $med / $p99 ms | - | - | $tgt |"
done <<<"$livehours_rows"
while IFS='|' read -r mib med p90 bytes; do
  [ -n "$mib" ] && echo "| orchRead last 100 events of a $mib MiB stream (median / p90, bytes read) | $med / $p90 ms, $bytes B | - | - | < 5 ms, bytes independent of length |"
done <<<"$orch_rows"
if [ -n "$orchview_row" ]; then
  IFS='|' read -r ov_med ov_p99 ov_mib <<<"$orchview_row"
  echo "| Agents page view of a busy window (median / p99, peak growth) | $ov_med / $ov_p99 ms, $ov_mib MiB | - | - | < 50 ms / < 200 ms |"
fi
while IFS='|' read -r name med p90; do
  [ -n "$name" ] && echo "| team keys: $name (median / p90) | $med / $p90 us | - | - | reported; machine key derived ${teamkey_derivations:-?} time(s) per salt |"
done <<<"$teamkey_rows"
echo "| team log: replay of 10,000 received events | ${teamlog_rate:-?} events/s | - | - | >= 2,000 events/s |"
while IFS='|' read -r name med p90; do
  [ -n "$name" ] && echo "| team log: $name (median / p90) | $med / $p90 us | - | - | flat in the bucket size |"
done <<<"$teamlog_rows"
if [ "$ui_rc" = 77 ]; then
  echo "| dashboard lists | skipped: $(head -1 "$work/ui.txt") | - | - | - |"
fi
while IFS='|' read -r name first task cpu; do
  [ -z "$name" ] && continue
  if [ -z "$task" ]; then
    echo "| dashboard $name | $first | - | - | first render < 500 ms, tasks < 100 ms |"
  else
    echo "| dashboard $name: first render | $first | - | - | < 500 ms |"
    echo "| dashboard $name: longest task while scrolling | $task${cpu:+ (processor $cpu)} | - | - | < 100 ms |"
  fi
done <<<"$ui_rows"
echo
echo "Retrieval: the exact name of a definition ctags reports (unique in its corpus, 4+ characters,"
echo "500 sampled with a fixed seed), asked of the symbol search; rates over the definitions the"
echo "readers record, before (landed: top-level entries only, no code-before-markup) -> now."
echo
echo "| corpus | part | sampled | recorded | hit@1 | hit@5 | MRR | target |"
echo "|---|---|---|---|---|---|---|---|"
while IFS='|' read -r _ lang part n rec h1o h1 h5o h5 mo m; do
  [ -z "$lang" ] && continue
  echo "| $lang | $part | $n | $rec | $h1o -> $h1 | $h5o -> $h5 | $mo -> $m | hit@1 >= 95 %, hit@5 >= 99 % |"
done <<<"$ret_rows"
[ -n "$ret_skipped" ] && echo && echo "Retrieval corpora skipped: $ret_skipped"
echo
echo "Hook scripts: wall time of the frequent paths against the daemon, and the programs each"
echo "starts (bench/hooks_bench.py)."
echo
python3 bench/hooks_bench.py "$BUILD" 200 | sed 's/^/    /'
echo
[ -n "${ZV_COMPARE_KEEP:-}" ] && echo "Raw outputs of the benchmark programs: $work"
exit 0
