#!/usr/bin/env bash
# The command line's own cost: wall time of `zorvane projects` and
# `zorvane query p1 <term>` against a running daemon (hyperfine, many runs),
# in the three states of the sealed user file zorvane.usr: none, someone
# signed in, signed out (the file stays, nobody active). The daemon's own
# handling time of the same requests (curl's time_total, median of as many
# requests) is printed beside it; the client's cost is the difference.
# `zorvane where` (a word that reads the sealed user) is timed as well.
# `zorvane` is the front program (the client words alone, every other word
# handed to zorvane-daemon with execv); each client row is followed by the
# same words run by the full program zorvane-daemon, which links everything.
# Beside the times, the mean count of minor page faults per run, which the
# machine's load does not change: on a virtual machine each one costs the
# most of a short run's start. Three floors come first: an empty static
# program, the same program linked to libcurl (bench/startfloor.c), and
# `zorvane version` (no state folder request).
#
# Usage: bench/cli_bench.sh [build dir] [runs]
#   build dir: holds zorvane, bench/bench_cli_usr and the two floors
#   bench/bench_start_static, bench/bench_start_curl (default build, built
#   with -DZV_BENCH=ON when one is missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-100}"
bin="$build/zorvane"
full="$build/zorvane-daemon"
usr="${ZV_CLI_USR:-$build/bench/bench_cli_usr}"
floor_static="$build/bench/bench_start_static"
floor_curl="$build/bench/bench_start_curl"
if [ ! -x "$usr" ] || [ ! -x "$bin" ] || [ ! -x "$full" ] || [ ! -x "$floor_static" ] || [ ! -x "$floor_curl" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DZV_BENCH=ON >/dev/null
  cmake --build "$build" --target zorvane bench_cli_usr bench_start_static bench_start_curl >/dev/null
fi
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work="$(mktemp -d)"
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

m="$work/m"
mkdir -p "$m"/{programdata,home/.local/state,home/.config,home/.local/share} "$work/proj/src"
export ProgramData="$m/programdata" HOME="$m/home" XDG_STATE_HOME="$m/home/.local/state" \
       XDG_CONFIG_HOME="$m/home/.config" XDG_DATA_HOME="$m/home/.local/share"
unset INVOCATION_ID NOTIFY_SOCKET ZVX_HANDOFF_PID ZORVANE_AGENT http_proxy HTTP_PROXY ALL_PROXY
state="$("$bin" where)"
mkdir -p "$state"
printf 'package main\n\nfunc main() { helper() }\n\nfunc helper() {}\n' >"$work/proj/src/main.go"
printf '{"projects":[{"id":"p1","name":"bench","path":"%s"}]}' "$work/proj" >"$state/zorvane.projects.json"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
printf '{"port": "%s"}' "$port" >"$state/zorvane.cfg"
"$bin" start >"$work/daemon.out" 2>/dev/null &
daemon=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break
  sleep 0.05
done
# The first query waits for the index run of the start.
for _ in $(seq 1 300); do
  "$bin" query p1 helper --agent=bench 2>/dev/null | grep -q helper && break
  sleep 0.05
done

# Median of curl's time_total in milliseconds over $runs requests.
daemon_ms() {  # path
  for _ in $(seq 1 "$runs"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "User-Agent: zorvane-cli/bench" \
      "http://localhost:$port$1"
  done | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]*1000}'
}

# Median wall time and mean user and system time in milliseconds of a
# command line, by hyperfine.
client_ms() {
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/h.json" "$*" >"$work/h.out" 2>&1 || { cat "$work/h.out" >&2; return 1; }
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.2f %.2f %.2f" % (r["median"]*1000, r["user"]*1000, r["system"]*1000))' "$work/h.json"
}

# Mean minor page faults per run of a command line (the children's counts).
faults() {
  python3 - "$runs" "$@" <<'PY'
import resource, subprocess, sys
n, cmd = int(sys.argv[1]), sys.argv[2:]
before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
for _ in range(n):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("%.0f" % ((resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before) / n))
PY
}

printf '%-8s %-42s %9s %8s %8s %7s %9s %9s\n' "usr" "command" "wall ms" "user ms" "sys ms" "faults" "daemon ms" "client ms"
for floor in "empty static program|$floor_static" "empty program with libcurl|$floor_curl" \
             "zorvane version|$bin version"; do
  name="${floor%%|*}"
  line="${floor#*|}"
  read -r wall user sys <<<"$(client_ms $line)"
  printf '%-8s %-42s %9s %8s %8s %7s %9s %9s\n' "floor" "$name" "$wall" "$user" "$sys" "$(faults $line)" "-" "-"
done
for st in none signin signout; do
  case "$st" in
    none) rm -f "$state/zorvane.usr" ;;
    *) "$usr" "$st" >/dev/null ;;
  esac
  if [ "$st" != none ] && [ ! -s "$state/zorvane.usr" ]; then
    echo "zorvane.usr was not written (state folder not secured?)" >&2
  fi
  for cmd in "projects|/api/projects" "query p1 helper --agent=bench|/api/project/p1/query?agent=bench&q=helper" "where|"; do
    words="${cmd%%|*}"
    path="${cmd#*|}"
    read -r wall user sys <<<"$(client_ms "$bin" $words)"
    if [ -n "$path" ]; then
      d="$(daemon_ms "$path")"
      c="$(python3 -c "print('%.2f' % ($wall - $d))")"
    else
      d="-"; c="$wall"
    fi
    printf '%-8s %-42s %9s %8s %8s %7s %9s %9s\n' "$st" "zorvane $words" "$wall" "$user" "$sys" \
      "$(faults "$bin" $words)" "$d" "$c"
    [ -n "$path" ] || continue
    read -r wall user sys <<<"$(client_ms "$full" $words)"
    c="$(python3 -c "print('%.2f' % ($wall - $d))")"
    printf '%-8s %-42s %9s %8s %8s %7s %9s %9s\n' "$st" "zorvane-daemon $words" "$wall" "$user" \
      "$sys" "$(faults "$full" $words)" "$d" "$c"
  done
done
echo "(wall: median of $runs runs; user, sys: mean processor times of the client process;"
echo " faults: mean minor page faults per run;"
echo " daemon: median curl time_total of the same request; client = wall - daemon;"
echo " load average: $(cut -d' ' -f1-3 /proc/loadavg); a shared machine gives noisy figures)"
