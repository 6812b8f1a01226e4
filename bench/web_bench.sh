#!/usr/bin/env bash
# Requests per second and p99 latency of a cheap route (GET /api/health)
# under wrk with 64 connections, then the same while 64 SSE-like long
# requests are held open: the cheap route must keep answering.
#
# Then the dashboard's files on the daemon itself (the program of the same
# build, which carries the UI): a 96 KB Monaco file and the entry page with a
# session cookie, each alone and again while POST /api/ui-reload runs every
# 10 ms (answers during a reload's gap are the not-found answer or the
# waiting page: counted, not failures; socket errors are failures).
#
# Usage: bench/web_bench.sh [build dir] [seconds] [ui]
#   build dir: a build configured with -DZV_BENCH=ON (default build-bench);
#   the bench_web_bench target is built there when missing. With "ui" only
#   the dashboard runs are made, with the zorvane program of any build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
secs="${2:-10}"
only="${3:-}"
threads="$(nproc)"
[ "$threads" -gt 4 ] && threads=4

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
run() {
  local label="$1" res rps p99
  res="$(wrk -t"$threads" -c64 -d"${secs}s" --latency "${@:2}" "$url")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$res")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$res")"
  errs="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$res")"
  printf '%-34s %12s req/s   p99 %s\n' "$label" "$rps" "$p99"
  [ -z "$errs" ] || echo "  $errs"
}

cleanup() { :; }
if [ "$only" != ui ]; then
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

fi

# ---- The dashboard's files on the daemon ------------------------------------
if [ ! -x "$build/zorvane" ]; then
  cmake --build "$build" --target zorvane >/dev/null
fi
if [ "$only" != ui ]; then
  exec 3>&- || true
  wait "$server" 2>/dev/null || true
fi
m="$(mktemp -d)"
mkdir -p "$m"/{programdata,home/.local/state,home/.config,home/.local/share}
export ProgramData="$m/programdata" HOME="$m/home" XDG_STATE_HOME="$m/home/.local/state" \
       XDG_CONFIG_HOME="$m/home/.config" XDG_DATA_HOME="$m/home/.local/share"
unset INVOCATION_ID NOTIFY_SOCKET ZVX_HANDOFF_PID
state="$("$build/zorvane" where)"
mkdir -p "$state"
uport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
echo "{\"port\": \"$uport\"}" >"$state/zorvane.cfg"
"$build/zorvane" start >"$m/out" 2>&1 &
daemon=$!
reloader=""
cleanup_daemon() {
  [ -n "$reloader" ] && kill "$reloader" 2>/dev/null || true
  kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  rm -rf "$m"
  cleanup
}
trap cleanup_daemon EXIT
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$uport/api/ui-status" | grep -q '"loaded":true' && break
  sleep 0.05
done
link="$(grep -o 'http://localhost:[0-9]*/signin?token=[0-9a-f]*' "$m/out" | head -1)"
curl -s -o /dev/null -c "$m/jar" "$link"
cookie="$(awk '$6 ~ /^_zvs_/ {print $6 "=" $7}' "$m/jar")"
[ -n "$cookie" ] || { echo "no session cookie" >&2; cat "$m/out" >&2; exit 1; }

monaco="http://127.0.0.1:$uport/monaco/vs/editor/editor.main.nls.js"
entry="http://127.0.0.1:$uport/"
echo "daemon on :$uport; Monaco file $(curl -s "$monaco" | wc -c) bytes, entry page $(curl -s -H "Cookie: $cookie" "$entry" | wc -c) bytes"
url="$monaco"; run "Monaco file (96 KB)"
url="$entry"; run "entry page with a session" -H "Cookie: $cookie"
( while :; do curl -s -o /dev/null -X POST "http://127.0.0.1:$uport/api/ui-reload"; sleep 0.01; done ) &
reloader=$!
url="$monaco"; run "Monaco file, reload every 10 ms"
url="$entry"; run "entry page, reload every 10 ms" -H "Cookie: $cookie"
kill "$reloader" 2>/dev/null || true
reloader=""
