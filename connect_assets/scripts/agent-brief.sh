#!/usr/bin/env bash
# The agent brief of a sub-agent: what the project memory says about its
# task, as one text. Loaded as a library by subagent-start.sh (--lib).
#   agent-brief.sh [--topic=T] [--files=a,b] [--text] [--agent=<host>] [--port=N] [--lib]
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0

# zv_agent_brief TOPIC FILES INPUT [LIMIT]: the brief in REPLY; fails unless
# the daemon made one.
zv_agent_brief() {
  local args=',"kind":"brief"' sf
  if [[ -n $1 ]]; then
    zv_json_escape "$1"
    args+=",\"topic\":\"$REPLY\""
  fi
  if [[ -n $2 ]]; then
    zv_json_escape "$2"
    args+=",\"query\":\"$REPLY\""
  fi
  [[ -n ${4-} && $4 != *[!0-9]* ]] && args+=",\"limit\":$4"
  zv_caller_build "$3"
  args+=$REPLY
  zv_sf_build "$3" "$ZV_AGENT"
  sf=$REPLY
  zv_call memory_get "$args$sf,\"zv_budget_ms\":2200" 2.6 || return 1
  zv_text_v "$REPLY" || return 1
  [[ $REPLY == "=== AGENT BRIEF"* && $REPLY != *"is not indexed"* ]] || {
    REPLY=
    return 1
  }
  zv_is_refusal "$REPLY" && return 1
  return 0
}

# zv_agent_brief_main ARGS: the script run alone.
zv_agent_brief_main() {
  local a topic="" files="" text=0 rest=()
  for a in "$@"; do
    case $a in
      --topic=*) topic=${a#--topic=} ;;
      --files=*) files=${a#--files=} ;;
      --text) text=1 ;;
      --lib) ;;
      *) rest+=("$a") ;;
    esac
  done
  zv_init "${rest[@]}"
  zv_read_input
  zv_agent_brief "$topic" "$files" "$ZV_INPUT" 9000 || return 0
  if ((text)); then
    printf '%s\n' "$REPLY"
  else
    ZV_JSON=1
    zv_emit SubagentStart "$REPLY"
  fi
}

# Sourced with --lib, only the functions above are wanted.
case " $* " in
  *" --lib "*) ;;
  *) zv_agent_brief_main "$@" ;;
esac
