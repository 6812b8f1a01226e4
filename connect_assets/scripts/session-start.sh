#!/usr/bin/env bash
# Session start: puts the project memory in front of the agent, hands the
# session's name to the host's shell environment, and warns about a doubled
# plugin installation.
#   session-start.sh [--json] [--agent=<host>] [--port=N]
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0
zv_init "$@"
zv_read_input
input=$ZV_INPUT
cap=9300
note="[truncated - call memory_get with the topic for the whole memory]"

# The session's name for the command line of the daemon.
if [[ -n ${CLAUDE_ENV_FILE-} ]] && zv_session_id "$input"; then
  printf 'export ZORVANE_SESSION=%s\nexport ZORVANE_PROVIDER=%s\n' "$REPLY" "$ZV_AGENT" >>"$CLAUDE_ENV_FILE" 2>/dev/null
fi

# What the daemon needs to predict how much of the memory the session holds.
fields=""
if zv_jstr "$input" source && [[ -n $REPLY && $REPLY != *[!a-z_-]* ]]; then
  fields+=",\"start_source\":\"$REPLY\""
fi
if zv_jstr "$input" model && [[ -n $REPLY && $REPLY != *[!A-Za-z0-9._:/@\]-]* ]]; then
  fields+=",\"start_model\":\"$REPLY\""
fi
if [[ $input =~ \"seconds_since_last_response\"[[:space:]]*:[[:space:]]*([0-9]+(\.[0-9]+)?) ]]; then
  fields+=",\"start_seconds_since\":${BASH_REMATCH[1]}"
fi
if [[ $input =~ \"prompt_cache_likely_expired\"[[:space:]]*:[[:space:]]*(true|false) ]]; then
  fields+=",\"start_cache_expired\":${BASH_REMATCH[1]}"
fi
if [[ -n ${ANTHROPIC_API_KEY-} || -n ${CLAUDE_CODE_USE_BEDROCK-} || -n ${CLAUDE_CODE_USE_VERTEX-} ]]; then
  fields+=",\"start_api\":true"
fi
fields+=",\"zv_budget_ms\":8000"

# zv_read_file FILE: the file's content in REPLY.
zv_read_file() {
  REPLY=
  [[ -f $1 && -r $1 ]] || return 1
  IFS= read -r -d '' REPLY <"$1" || true
}

# zv_unescape_path TEXT: a JSON-escaped path as a plain path with slashes.
zv_unescape_path() {
  local t=${1//\\\\/\\}
  REPLY=${t//\\//}
}

version=""
if [[ -n ${CLAUDE_PLUGIN_ROOT-} ]] && zv_read_file "$CLAUDE_PLUGIN_ROOT/.claude-plugin/plugin.json"; then
  if zv_jstr "$REPLY" version && [[ -n $REPLY && $REPLY != *[!A-Za-z0-9.+_-]* ]]; then
    version=$REPLY
    fields+=",\"zv_plugin\":\"$version\""
  fi
fi

# A second installation whose hooks run instead of these, or none at all.
warning=""
if [[ $ZV_AGENT == claude-code ]]; then
  self=${BASH_SOURCE[0]//\\//}
  case $self in
    */rpm/plugin_* | */plugins/synced/*) ;;
    *)
      if [[ -n ${APPDATA-} && -n $version ]]; then
        for f in "${APPDATA//\\//}"/Claude/local-agent-mode-sessions/*/*/rpm/plugin_*/.claude-plugin/plugin.json; do
          zv_read_file "$f" || continue
          doc=$REPLY
          if ! zv_jstr "$doc" name || [[ $REPLY != zorvane ]]; then continue; fi
          zv_jstr "$doc" version || REPLY=""
          other=$REPLY
          if [[ -n $other && $other != "$version" && $other != *[!A-Za-z0-9.+_-]* ]]; then
            warning="the Claude desktop app also has the account plugin \"Zorvane\" $other from the Directory: in desktop sessions it replaces this one ($version) and its hooks do not run. Turn it off in the desktop app (Plugins) or update it to $version."
          fi
          break
        done
      fi
      ;;
  esac
  if [[ -z $warning && -n ${HOME-} ]] && zv_read_file "$HOME/.claude/plugins/installed_plugins.json" &&
    [[ $REPLY == *'"zorvane@zorvane"'* ]]; then
    pre=${REPLY%%\"zorvane@zorvane\"*}
    doc=${REPLY:${#pre}}
    if zv_jraw "$doc" installPath 2048; then
      zv_unescape_path "$REPLY"
      path=$REPLY
      if [[ -n $path && ! -d $path ]]; then
        in_place=0
        if zv_read_file "$HOME/.claude/plugins/known_marketplaces.json" && [[ $REPLY == *'"zorvane"'* ]]; then
          pre=${REPLY%%\"zorvane\"*}
          m=${REPLY:${#pre}}
          if zv_jraw "$m" installLocation 2048; then
            zv_unescape_path "$REPLY"
            loc=$REPLY
            if [[ -d $loc ]] && zv_jstr "$m" source && [[ $REPLY == directory ]]; then in_place=1; fi
          fi
        fi
        if ((!in_place)); then
          warning="the local plugin zorvane@zorvane is installed but its folder is gone ($path): run \`claude plugin install zorvane@zorvane\`, then /reload-plugins."
        fi
      fi
    fi
  fi
fi
header=""
[[ -n $warning ]] && header="⚠ Zorvane plugin: $warning"$'\n'

# zv_finish TEXT: prints TEXT (when any) as the session's context.
zv_finish() {
  [[ -n $1 ]] && zv_emit SessionStart "${1%$'\n'}"
  exit 0
}

zv_caller_build "$input"
caller=$REPLY
zv_sf_build "$input" "$ZV_AGENT"
zv_call memory_get "$caller$REPLY$fields" 9 || zv_finish "$header"
zv_text_v "$REPLY" || exit 0
text=$REPLY
if [[ $text == *"is not indexed"* ]]; then
  zv_finish "${header}Zorvane is running on port $ZV_PORT, but this folder ($ZV_ROOT) is not a registered Zorvane project. If the user wants Zorvane here, use the zorvane-setup skill to register it."
fi
zv_trim "$text"
[[ -n $REPLY ]] || exit 0
if zv_is_refusal "$text"; then zv_finish "$text"; fi

if [[ $text != "Zorvane: "* && $text != "⚠ Zorvane"* ]]; then
  header+="Zorvane memory for $ZV_ROOT (newest memory; MCP server zorvane, tools take root=\"$ZV_ROOT\"). Resume from next; where the code is NOW comes from the index (code_query, code_context), never from a saved path."$'\n'
fi
room=$((cap - ${#header}))
if ((${#text} > room)); then
  text=${text:0:room-${#note}-1}$'\n'$note
fi
zv_emit SessionStart "$header$text"

# The AGENTS.md block, in the background: the host already has its context.
bash "$here/agents-md.sh" "--port=$ZV_PORT" </dev/null >/dev/null 2>&1 &
exit 0
