#!/usr/bin/env bash
# Requests per second and p99 latency of a cheap route (GET /api/health)
# under wrk with 64 connections, then the same while 64 SSE-like long
# requests are held open: the cheap route must keep answering.
#
# Usage: bench/web_bench.sh [build dir] [seconds]
#   build dir: a build configured with -DZV_BENCH=ON (default build-bench);
#   the bench_web_bench target is built there when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
secs="${2:-10}"
threads="$(nproc)"
[ "$threads" -gt 4 ] && threads=4

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
if [ ! -x "$build/bench/bench_web_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCH=ON -DZV_TESTS=OFF >/dev/null
  cmake --build "$build" --target bench_web_bench >/dev/null
fi

fifo="$(mktemp -u)"
mkfifo "$fifo"
out="$(mktemp)"
"$build/bench/bench_web_bench" <"$fifo" >"$out" 2>&1 &
server=$!
exec 3>"$fifo"   # the server runs until this closes
holders=()
cleanup() {
  for p in "${holders[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  exec 3>&- || true
  wait "$server" 2>/dev/null || true
  rm -f "$fifo" "$out"
}
trap cleanup EXIT

for _ in $(seq 100); do grep -q '^port ' "$out" && break; sleep 0.05; done
port="$(sed -n 's/^port //p' "$out")"
[ -n "$port" ] || { cat "$out" >&2; exit 1; }
url="http://127.0.0.1:$port/api/health"

run() {
  local label="$1" res rps p99
  res="$(wrk -t"$threads" -c64 -d"${secs}s" --latency "$url")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$res")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$res")"
  errs="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$res")"
  printf '%-34s %12s req/s   p99 %s\n' "$label" "$rps" "$p99"
  [ -z "$errs" ] || echo "  $errs"
}

echo "wrk: $threads threads, 64 connections, ${secs}s, GET /api/health on 127.0.0.1:$port"
run "cheap route"

for _ in $(seq 64); do
  curl -sN -m $((secs * 3 + 30)) "http://127.0.0.1:$port/api/agents/hold" >/dev/null 2>&1 &
  holders+=($!)
done
sleep 1
run "cheap route, 64 streams held open"
alive=0
for p in "${holders[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
echo "held streams still open after the run: $alive/64"
