#!/bin/sh
# Resident memory of the daemon under three allocators: glibc's own (which the
# server already asks to hand freed memory back, malloc_trim, after large
# bodies and answers), and jemalloc and mimalloc from Debian loaded with
# LD_PRELOAD (libjemalloc2, libmimalloc2.0; a missing one is skipped). Each
# run is bench/rss_bench.py: RSS at rest, N mixed requests (health, grep with
# large answers, MCP pings, 8 MiB bodies, bodies over the limit), RSS after.
#
# Usage: bench/alloc_compare.sh <zorvane binary> [requests=100000]
set -eu
bin=${1:?usage: alloc_compare.sh <zorvane binary> [requests]}
n=${2:-100000}
here=$(dirname "$0")
libdir=/usr/lib/$(uname -m)-linux-gnu
for alloc in glibc jemalloc mimalloc; do
  case $alloc in
    glibc) lib= ;;
    jemalloc) lib=$libdir/libjemalloc.so.2 ;;
    mimalloc) lib=$libdir/libmimalloc.so.2 ;;
  esac
  if [ -n "$lib" ] && [ ! -e "$lib" ]; then
    echo "$alloc: $lib is not installed (apt-get install ${alloc#lib}), skipped"
    continue
  fi
  printf '%s: ' "$alloc"
  if [ -n "$lib" ]; then
    LD_PRELOAD=$lib python3 "$here/rss_bench.py" "$bin" "$n" | tail -1
  else
    python3 "$here/rss_bench.py" "$bin" "$n" | tail -1
  fi
done
