#!/usr/bin/env bash
# Session tracking and the tool-call trace: forwards every hook event of the
# host to the daemon and prints nothing but, rarely, one hint.
#   session-track.sh EVENT [--json] [--agent=<host>] [--port=N]
# EVENT: start, prompt, pre, post, post-fail, stop, subagent-stop, notify, end.
# post and post-fail hand the input to one background curl and return at
# once; pre waits (at most 1.5 s) so the daemon sees the call before the tool
# runs; end is handed to a detached copy of this script, because the host
# gives its session-end hooks very little time.
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0
zv_init "$@"
event=${ZV_ARGS[0]-}

case $event in
  post | post-fail)
    zv_hook_curl
    "${ZV_HOOK_CURL[@]}" --max-time 10 -H "X-Zorvane-Event: $event" \
      -H "X-Zorvane-Agent-Type: $ZV_AGENT" <&0 >/dev/null 2>&1 &
    exit 0
    ;;
  pre)
    zv_hook_curl
    out=$("${ZV_HOOK_CURL[@]}" --max-time 1.5 -H "X-Zorvane-Event: pre" \
      -H "X-Zorvane-Agent-Type: $ZV_AGENT" 2>/dev/null)
    [[ ${out##*$'\n'} == 200 ]] || exit 0
    zv_line_value "${out%$'\n'*}" "hint: " || exit 0
    hint=$REPLY
    case $ZV_AGENT in
      codex) exit 0 ;;
      gemini) name=BeforeTool ;;
      *) name=PreToolUse ;;
    esac
    ZV_JSON=1
    zv_emit "$name" "$hint"
    exit 0
    ;;
  start | prompt | stop | subagent-stop | notify | end) ;;
  *) exit 0 ;;
esac

limit=2
if [[ $event == end ]]; then
  if [[ -n ${ZORVANE_HOOK_END_INPUT+x} ]]; then
    ZV_INPUT=$ZORVANE_HOOK_END_INPUT
    unset ZORVANE_HOOK_END_INPUT
    limit=8
  else
    zv_read_input
    ((${#ZV_INPUT} <= 16384)) || exit 0
    ZORVANE_HOOK_END_INPUT=$ZV_INPUT bash "${BASH_SOURCE[0]}" "$@" </dev/null >/dev/null 2>&1 &
    disown 2>/dev/null
    exit 0
  fi
else
  unset ZORVANE_HOOK_END_INPUT
  zv_read_input
fi
((${#ZV_INPUT} <= 262144)) || exit 0
zv_trim "$ZV_INPUT"
input=$REPLY
[[ $input == "{"*"}" ]] || exit 0

zv_call session_hook ",\"event\":\"$event\",\"agent_type\":\"$ZV_AGENT\",\"hook\":$input" "$limit" || exit 0
[[ $event == prompt ]] || exit 0
zv_text_v "$REPLY" || exit 0
zv_line_value "$REPLY" "hint: " || exit 0
hint=$REPLY
if [[ $ZV_AGENT == gemini ]]; then name=BeforeAgent; else name=UserPromptSubmit; fi
zv_emit "$name" "$hint"
exit 0
