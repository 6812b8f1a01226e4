#!/usr/bin/env bash
# The queue of memory writes that failed while the daemon was down.
#   outbox.sh flush   (session start) asks the daemon to send what is queued
#   outbox.sh queue   (a failed memory_set or notes_set) queues the write
# Options: [--agent=<host>] [--port=N]. Output is JSON context.
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0
zv_init "$@"
ZV_JSON=1
box="$ZV_ROOT/.zorvane/outbox"

# zv_url_encode TEXT: TEXT as one URL query value.
zv_url_encode() {
  local t=$1 out="" c i hex LC_ALL=C
  for ((i = 0; i < ${#t}; i++)); do
    c=${t:i:1}
    case $c in
      [A-Za-z0-9._~/-]) out+=$c ;;
      *)
        printf -v hex '%%%02X' "'$c"
        out+=$hex
        ;;
    esac
  done
  REPLY=$out
}

case ${ZV_ARGS[0]-} in
  flush)
    compgen -G "$box/*.json" >/dev/null 2>&1 || exit 0
    zv_url_encode "$ZV_ROOT"
    curl -s -o /dev/null --connect-timeout 1 --max-time 8 -X POST "$ZV_BASE/api/outbox/flush?root=$REPLY" >/dev/null 2>&1
    exit 0
    ;;
  queue) ;;
  *) exit 0 ;;
esac

zv_read_input
input=$ZV_INPUT
[[ $input =~ \"tool_name\"[[:space:]]*:[[:space:]]*\"[^\"]*(memory_set|notes_set)\" ]] || exit 0
code=$(curl -s -o /dev/null --connect-timeout 1 --max-time 3 -w '%{http_code}' "$ZV_BASE/mcp" 2>/dev/null)
[[ $code == [24][0-9][0-9] ]] && exit 0
[[ -d $ZV_ROOT/.zorvane && ! -L $ZV_ROOT/.zorvane ]] || exit 0
[[ -d $box ]] || mkdir -p "$box" 2>/dev/null || exit 0
[[ -L $box ]] && exit 0
now=${EPOCHREALTIME-}
if [[ $now == *[.,]* ]]; then
  now="${now%[.,]*}${now#*[.,]}000"
else
  printf -v now '%(%s)T' -1
fi
name="$now-$$.hook.json"
tmp="$box/$name.tmp"
{ printf '%s' "$input" >"$tmp"; } 2>/dev/null || exit 0
mv -f "$tmp" "$box/$name" 2>/dev/null || {
  rm -f "$tmp"
  exit 0
}
zv_emit PostToolUseFailure "Zorvane: the daemon is not reachable on 127.0.0.1:$ZV_PORT, so this write was QUEUED in .zorvane/outbox/$name — it is not lost and is sent by itself when the daemon is back. Do not repeat it; carry on (the CLI also queues: zorvane outbox)."
exit 0
