#!/bin/sh
# Resident memory of the daemon under three allocators: glibc's own (which the
# daemon sets to a few arenas and a fixed 1 MiB mmap threshold, and asks to
# hand freed memory back, malloc_trim, after large bodies and answers and
# after an idle grep cache is cut), and jemalloc and mimalloc from Debian
# loaded with LD_PRELOAD (libjemalloc2, libmimalloc2.0; installed here when
# missing and the script runs as root, else skipped). Each run is bench/rss_bench.py: the
# memory at rest, N mixed requests (health, greps and queries with large
# answers, MCP calls, 8 MiB bodies, bodies over the limit), the memory after
# and again after 80 idle seconds (an idle grep content cache is cut after
# 60); VmRSS, and apart the heap (RssAnon) and the file-backed pages (RssFile,
# the index's LMDB map among them).
#
# The project searched is a copy of the Go standard library (Debian's
# golang-1.19-src) when it is there, else only the small fixture project.
#
# Usage: bench/alloc_compare.sh <zorvane binary> [requests=100000] [project folder | -]
set -eu
bin=${1:?usage: alloc_compare.sh <zorvane binary> [requests] [project folder | -]}
n=${2:-100000}
project=${3:-/usr/share/go-1.19/src}
here=$(dirname "$0")
libdir=/usr/lib/$(uname -m)-linux-gnu

# Prerequisites: the two allocators (bench only; the program never links them).
need=
[ -e "$libdir/libjemalloc.so.2" ] || need="$need libjemalloc2"
[ -e "$libdir/libmimalloc.so.2" ] || need="$need libmimalloc2.0"
if [ -n "$need" ] && [ "$(id -u)" -eq 0 ]; then
  echo "alloc_compare: installing$need" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $need </dev/null >/dev/null 2>&1 ||
    echo "alloc_compare: could not install$need" >&2
fi

set -- --idle 80
if [ "$project" != "-" ] && [ -d "$project" ]; then
  set -- "$@" --project "$project"
elif [ "$project" != "-" ]; then
  echo "alloc_compare: $project missing (apt-get install golang-1.19-src): small project only" >&2
fi

for alloc in glibc jemalloc mimalloc; do
  case $alloc in
    glibc) lib= ;;
    jemalloc) lib=$libdir/libjemalloc.so.2 ;;
    mimalloc) lib=$libdir/libmimalloc.so.2 ;;
  esac
  if [ -n "$lib" ] && [ ! -e "$lib" ]; then
    echo "$alloc: $lib is not installed, skipped"
    continue
  fi
  printf '%s: ' "$alloc"
  if [ -n "$lib" ]; then
    LD_PRELOAD=$lib python3 "$here/rss_bench.py" "$bin" "$n" "$@" | tail -2
  else
    python3 "$here/rss_bench.py" "$bin" "$n" "$@" | tail -2
  fi
done
