#!/usr/bin/env bash
# The project memory relevant to each prompt, and the daily refresh of the
# AGENTS.md block.
#   prompt-memory.sh [--json] [--agent=<host>] [--port=N]
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0
zv_init "$@"
zv_read_input
input=$ZV_INPUT

# Once a day per project, the AGENTS.md block is brought up to date.
if [[ -n ${HOME-} ]]; then
  printf -v today '%(%Y-%m-%d)T' -1
  days="$HOME/.zorvane/agents-md-day"
  marker="$days/${ZV_ROOT//[!A-Za-z0-9]/_}"
  seen=""
  [[ -f $marker ]] && IFS= read -r seen <"$marker"
  if [[ $seen != "$today" ]]; then
    [[ -d $days ]] || mkdir -p "$days" 2>/dev/null
    if [[ ! -L $marker ]] && { printf '%s\n' "$today" >"$marker"; } 2>/dev/null; then
      bash "$here/agents-md.sh" "--port=$ZV_PORT" </dev/null >/dev/null 2>&1 &
      disown 2>/dev/null
    fi
  fi
fi

zv_jraw "$input" prompt 4000 || exit 0
zv_cut_json "$REPLY" 4000
prompt=$REPLY
zv_trim "$prompt"
[[ -n $REPLY ]] || exit 0
zv_caller_build "$input"
caller=$REPLY
zv_sf_build "$input" "$ZV_AGENT"
zv_call memory_get ",\"query\":\"$prompt\",\"brief\":true$caller$REPLY" 2 || exit 0
zv_text_v "$REPLY" || exit 0
text=$REPLY
[[ $text == *"is not indexed"* ]] && exit 0
zv_trim "$text"
[[ -n $REPLY ]] || exit 0
if zv_is_refusal "$text"; then
  zv_emit UserPromptSubmit "$text"
  exit 0
fi
zv_emit UserPromptSubmit "Zorvane: relevant project memory for this request (verified against the current code):"$'\n'"$text"
exit 0
