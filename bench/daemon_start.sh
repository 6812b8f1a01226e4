#!/usr/bin/env bash
# Daemon start and memory at rest.
#
# 1. Time from `zorvane start` to the port answering GET /api/health (and to
#    the start notice on standard output), with one small registered project;
#    one cold start (no index yet) and several warm ones (index reconciled),
#    plus the time SIGTERM takes to end the daemon.
# 2. Resident memory of the daemon at rest after indexing the Go standard
#    library (/usr/lib/go/src copied into a temporary project): the daemon is
#    "at rest" once it used less than 2 % of one CPU over 3 consecutive seconds.
#
# Usage: bench/daemon_start.sh [build dir] [warm runs]
#   build dir: holds the zorvane binary (default build-bench, configured in
#   Release and built when the binary is missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
runs="${2:-5}"
bin="$build/zorvane"
if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF >/dev/null
  cmake --build "$build" --target zorvane >/dev/null
fi
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work="$(mktemp -d)"
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# A machine of its own under $1; prints nothing, sets $state.
machine() {
  local m="$1"
  mkdir -p "$m"/{programdata,home/.local/state,home/.config,home/.local/share}
  export ProgramData="$m/programdata" HOME="$m/home" XDG_STATE_HOME="$m/home/.local/state" \
         XDG_CONFIG_HOME="$m/home/.config" XDG_DATA_HOME="$m/home/.local/share"
  unset INVOCATION_ID NOTIFY_SOCKET ZVX_HANDOFF_PID
  state="$("$bin" where)"
}

register() {  # project folder
  printf '{"projects":[{"id":"p1","name":"bench","path":"%s"}]}' "$1" >"$state/zorvane.projects.json"
}

start_daemon() {  # port; sets $daemon and $out
  printf '{"port": "%s"}' "$1" >"$state/zorvane.cfg"
  out="$work/out.$RANDOM"
  "$bin" start >"$out" 2>/dev/null &
  daemon=$!
}

stop_daemon() {  # prints the stop time in ms
  local t0 t1
  t0=$(now_ms)
  kill -TERM "$daemon"
  wait "$daemon" 2>/dev/null || true
  t1=$(now_ms)
  daemon=""
  echo $(( t1 - t0 ))
}

wait_port() {  # port; prints ms until /api/health answered 200, counted from $t0
  local port="$1" code
  for _ in $(seq 4000); do
    code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/api/health" || true)"
    [ "$code" = "200" ] && { echo $(( $(now_ms) - t0 )); return 0; }
    sleep 0.002
  done
  echo "port $port never answered" >&2
  return 1
}

wait_notice() {  # prints ms until the start notice, counted from $t0
  for _ in $(seq 4000); do
    grep -q 'running — dashboard' "$out" 2>/dev/null && { echo $(( $(now_ms) - t0 )); return 0; }
    sleep 0.002
  done
  echo "no start notice" >&2
  return 1
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

echo "== start to port answering, one small project ($bin)"
machine "$work/small"
proj="$work/small/proj"
mkdir -p "$proj/src"
for i in $(seq 20); do
  printf 'package main\n\nfunc f%d(x int) int { return g%d(x) + 1 }\n\nfunc g%d(x int) int { return x * 2 }\n' \
    "$i" "$i" "$i" >"$proj/src/f$i.go"
done
register "$proj"
port="$(free_port)"
ports=(); notices=(); stops=()
for run in $(seq 0 "$runs"); do
  t0=$(now_ms)
  start_daemon "$port"
  p=$(wait_port "$port")
  n=$(wait_notice)
  sleep 0.3
  s=$(stop_daemon)
  if [ "$run" = 0 ]; then
    echo "cold start (no index yet): port answers after ${p} ms, start notice after ${n} ms, SIGTERM stop ${s} ms"
  else
    ports+=("$p"); notices+=("$n"); stops+=("$s")
  fi
done
echo "warm starts ($runs runs, median): port answers after $(printf '%s\n' "${ports[@]}" | median) ms," \
     "start notice after $(printf '%s\n' "${notices[@]}" | median) ms, SIGTERM stop $(printf '%s\n' "${stops[@]}" | median) ms"
echo "  port times: ${ports[*]} ms"

echo "== resident memory at rest with the Go standard library indexed"
gosrc="$(readlink -f /usr/lib/go/src)"
[ -d "$gosrc" ] || { echo "no Go standard library at /usr/lib/go/src" >&2; exit 0; }
machine "$work/gostd"
proj="$work/gostd/gostd"
cp -r "$gosrc" "$proj"
echo "project: $(find "$proj" -type f | wc -l) files, $(du -sh "$proj" | cut -f1)"
register "$proj"
port="$(free_port)"
t0=$(now_ms)
start_daemon "$port"
wait_port "$port" >/dev/null
hz=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
prev=$(cpu); calm=0; secs=0; peak_rss=0
while [ "$calm" -lt 3 ] && [ "$secs" -lt 1800 ]; do
  sleep 1; secs=$((secs + 1))
  cur=$(cpu)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
  [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
  if [ $(( (cur - prev) * 100 )) -lt $(( hz * 2 )) ]; then calm=$((calm + 1)); else calm=0; fi
  prev=$cur
done
busy=$(( $(now_ms) - t0 - 3000 ))
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon/status")
cpu_s=$(awk -v t="$(cpu)" -v hz="$hz" 'BEGIN {printf "%.1f", t / hz}')
echo "indexing done after about $(( busy / 1000 )) s (CPU ${cpu_s} s)"
echo "RSS at rest: $(( rss / 1024 )) MiB; peak RSS (VmHWM): $(( hwm / 1024 )) MiB; target 1536 MiB"
data="$proj/.zorvane"
[ -f "$data/index.db" ] && echo "index.db: $(du -h "$data/index.db" | cut -f1) on disk"
[ -f "$data/index.log" ] && { echo "index log, last lines:"; tail -n 3 "$data/index.log" | sed 's/^/  /'; }
echo "SIGTERM stop: $(stop_daemon) ms"
