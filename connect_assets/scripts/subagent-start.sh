#!/usr/bin/env bash
# The task a parent session gave a sub-agent, and the sub-agent's brief at
# its start. The task text is not in the sub-agent's start event, so it is
# remembered from the parent's Agent or Task call in a queue per parent
# session that only this script reads (private to the account).
#   subagent-start.sh remember|start [--agent=<host>] [--port=N]
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0
# shellcheck source=agent-brief.sh
. "$here/agent-brief.sh" --lib || exit 0
zv_init "$@"
ZV_JSON=1
mode=${ZV_ARGS[0]-}
zv_read_input
input=$ZV_INPUT
t0=${EPOCHREALTIME-}
if [[ $t0 == *[.,]* ]]; then t0=$((10#${t0%[.,]*} * 1000000 + 10#${t0#*[.,]})); else t0=0; fi
zv_session_id "$input" || exit 0
queue="${TMPDIR:-${TEMP:-/tmp}}/zorvane-subagent-$REPLY.q"
umask 077

# zv_queue_ok: the queue path is this account's own file (or not there yet),
# never a link.
zv_queue_ok() {
  [[ ! -L $queue ]] || return 1
  [[ ! -e $queue || (-f $queue && -O $queue) ]]
}

case $mode in
  remember)
    zv_jraw "$input" prompt 4000 || exit 0
    zv_cut_json "$REPLY" 4000
    task=$REPLY
    type=general-purpose
    if zv_jstr "$input" subagent_type && [[ -n $REPLY && $REPLY != *[!A-Za-z0-9._:-]* ]]; then type=$REPLY; fi
    zv_queue_ok || exit 0
    { printf '%s\t%s\n' "$type" "$task" >>"$queue"; } 2>/dev/null
    exit 0
    ;;
  start) ;;
  *) exit 0 ;;
esac

# The sub-agent's own task: the first queued for its type, else the first.
task=""
if zv_queue_ok && [[ -f $queue ]]; then
  want=""
  zv_jstr "$input" agent_type && want=$REPLY
  lines=()
  while IFS= read -r line || [[ -n $line ]]; do lines+=("$line"); done <"$queue"
  pick=-1
  for i in "${!lines[@]}"; do
    if [[ ${lines[i]%%$'\t'*} == "$want" ]]; then
      pick=$i
      break
    fi
  done
  ((pick < 0 && ${#lines[@]} > 0)) && pick=0
  if ((pick >= 0)); then
    task=${lines[pick]#*$'\t'}
    unset 'lines[pick]'
    if ((${#lines[@]})); then
      { printf '%s\n' "${lines[@]}" >"$queue"; } 2>/dev/null
    else
      { : >"$queue"; } 2>/dev/null
    fi
  fi
fi
# The task as plain words for the query.
plain=${task//\\\\/$'\x01'}
plain=${plain//\\n/ }
plain=${plain//\\t/ }
plain=${plain//\\\"/\"}
plain=${plain//$'\x01'/\\}

if zv_agent_brief "" "$plain" "$input" 9000; then
  brief=$REPLY
  note="[truncated - memory_get{kind:\"brief\"} for the whole brief]"
  if ((${#brief} > 9300)); then brief=${brief:0:9300-${#note}-1}$'\n'$note; fi
  zv_emit SubagentStart "$brief"
  exit 0
fi

# A daemon without briefs: the newest memory and what is relevant to the task.
now=${EPOCHREALTIME-}
if ((t0 > 0)) && [[ $now == *[.,]* ]]; then
  now=$((10#${now%[.,]*} * 1000000 + 10#${now#*[.,]}))
  ((now - t0 > 1200000)) && exit 0
fi
zv_caller_build "$input"
sf=$REPLY
zv_sf_build "$input" claude-code
sf+=$REPLY
zv_call memory_get "$sf" 0.8 || exit 0
zv_text_v "$REPLY" || exit 0
newest=$REPLY
[[ $newest == *"is not indexed"* ]] && exit 0
zv_trim "$newest"
[[ -n $REPLY ]] || exit 0
if zv_is_refusal "$newest"; then
  zv_emit SubagentStart "$newest"
  exit 0
fi
relevant=""
if [[ -n $task ]] && zv_call memory_get ",\"query\":\"$task\",\"brief\":true$sf" 0.7 && zv_text_v "$REPLY"; then
  zv_trim "$REPLY"
  if [[ -n $REPLY ]] && ! zv_is_refusal "$REPLY"; then relevant=$REPLY; fi
fi
out="This is the project memory the main session received. The MCP server is zorvane; its tools take the project root as root. Work from the agent brief and read only the ranges you need. Traps and facts name symbols: check them with code_query or code_context before relying on them. Claim your files before editing (the project's claim route) and coordinate with agents_msg. Close with one memory_set (summary required, a report with vote and notes)."$'\n'
[[ -n $relevant ]] && out+=$'\n'"Relevant to your task:"$'\n'"$relevant"$'\n'
out+=$'\n'"$newest"
note="[truncated - call memory_get with the topic for the whole memory]"
if ((${#out} > 6000)); then out=${out:0:6000-${#note}-1}$'\n'$note; fi
zv_emit SubagentStart "$out"
exit 0
