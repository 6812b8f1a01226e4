#!/usr/bin/env bash
# The file lock around the host's own edit tools: acquire before the edit,
# release after it. Only a refused acquire stops the edit (code 2, the
# reason on standard error); everything else lets it go on.
#   edit-lock.sh acquire|release|release-failed [--agent=<host>] [--port=N]
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0
zv_init "$@"
op=${ZV_ARGS[0]-}
failed=""
case $op in
  acquire | release) ;;
  release-failed) op=release failed=',"failed":true' ;;
  *) exit 0 ;;
esac
zv_read_input
input=$ZV_INPUT
zv_jraw "$input" file_path 2048 || zv_jraw "$input" notebook_path 2048 || zv_jraw "$input" path 2048 || exit 0
zv_cut_json "$REPLY" 2048
path=$REPLY
[[ -n $path ]] || exit 0

who=""
if zv_session_id "$input"; then
  sid=$REPLY
  zv_caller_build "$input"
  who=$REPLY
  zv_sub_build "$input"
  who+=",\"zv_session\":\"$sid\",\"zv_agent\":\"$ZV_AGENT\"$REPLY"
fi

# zv_warn REASON: the edit goes on without a lock; the agent is told why.
zv_warn() {
  ZV_JSON=1
  zv_emit PreToolUse "Zorvane lock: NO LOCK was taken on this file - $1. A teammate may be editing it: check before overwriting, and prefer to retry the edit in a moment."
  exit 0
}

if ! zv_call code_lock ",\"op\":\"$op\",\"path\":\"$path\",\"zv_budget_ms\":1200$who$failed" 1.5; then
  [[ $op == acquire ]] || exit 0
  if ((ZV_CURL_RC == 28)); then
    code=$(curl -q -s --noproxy '*' -o /dev/null --connect-timeout 0.3 --max-time 0.4 -w '%{http_code}' "$ZV_BASE/api/health" 2>/dev/null)
    if [[ -n $code && $code != 000 ]]; then
      zv_warn "Zorvane did not answer the lock request within 1.5 s (in a Team project the realtime link may be down)"
    fi
  fi
  settings="$ZV_ROOT/.zorvane/settings.json"
  if [[ -f $settings ]]; then
    IFS= read -r -d '' doc <"$settings"
    [[ $doc == *'"share_mode"'* ]] && zv_warn "Zorvane is not running, and this folder is shared with a team"
  fi
  exit 0
fi
[[ $op == acquire ]] || exit 0
zv_text_v "$REPLY" || exit 0
text=$REPLY
if [[ $text == "refused:"* ]]; then
  reason=${text#refused:}
  reason=${reason# }
  printf 'Zorvane lock: %s\n' "${reason%%$'\n'*}" >&2
  exit 2
fi
ZV_JSON=1
if zv_line_value "$text" "notice: "; then
  zv_emit PreToolUse "Zorvane lock: $REPLY"
elif zv_line_value "$text" "claim: "; then
  zv_emit PreToolUse "Zorvane claim: $REPLY"
fi
exit 0
