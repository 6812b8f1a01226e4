# shellcheck shell=bash
# shellcheck disable=SC2034  # the globals set here are read by the scripts that source it
# Shared definitions of the hook scripts; sourced, never run alone.
#
# A hook script never gets in the way of the agent: whatever goes wrong, it
# ends with code 0 and, as a rule, prints nothing. It speaks only to
# 127.0.0.1 on the daemon's port. The frequent paths use shell builtins and
# start at most one curl. Functions that produce a value leave it in REPLY
# and return non-zero when there is none; nothing here is shared between
# processes.

# zv_init "$@": reads the common flags (--port=N, the last one wins;
# --agent=<host>; --json) and keeps the other words in ZV_ARGS; sets ZV_PORT,
# ZV_AGENT, ZV_JSON and ZV_ROOT. Ends the script (code 0) when the project
# root cannot be carried in a header.
zv_init() {
  local a port_flag="" have_port=0
  ZV_ARGS=()
  ZV_AGENT=claude-code
  ZV_JSON=0
  for a in "$@"; do
    case $a in
      --port=*) port_flag=${a#--port=} have_port=1 ;;
      --agent=*) ZV_AGENT=${a#--agent=} ;;
      --json) ZV_JSON=1 ;;
      *) ZV_ARGS+=("$a") ;;
    esac
  done
  if [[ -z $ZV_AGENT || $ZV_AGENT == *[!a-z0-9._-]* ]]; then ZV_AGENT=other; fi
  if ((have_port)); then
    ZV_PORT=$port_flag
  elif [[ -n ${CLAUDE_PLUGIN_OPTION_PORT-} ]]; then
    ZV_PORT=$CLAUDE_PLUGIN_OPTION_PORT
  elif [[ -n ${ZORVANE_PORT-} ]]; then
    ZV_PORT=$ZORVANE_PORT
  else
    ZV_PORT=8766
  fi
  if [[ -z $ZV_PORT || $ZV_PORT == *[!0-9]* ]]; then ZV_PORT=8766; fi
  ZV_BASE="http://127.0.0.1:$ZV_PORT"
  zv_root
  case $ZV_ROOT in *$'\n'* | *$'\r'*) exit 0 ;; esac
  zv_json_escape "$ZV_ROOT"
  ZV_ROOT_J=$REPLY
}

# zv_root: the project root the host named (else the current folder), with
# forward slashes; Git Bash forms become drive forms.
zv_root() {
  local r=${CLAUDE_PROJECT_DIR:-${CODEX_PROJECT_DIR:-${GEMINI_PROJECT_DIR:-$PWD}}}
  r=${r//\\//}
  if [[ $r =~ ^[A-Za-z]:(/|$) ]]; then
    :
  elif [[ -n ${MSYSTEM-} || ${OSTYPE-} == msys || ${OSTYPE-} == cygwin ]] && [[ $r =~ ^/([A-Za-z])(/.*)?$ ]]; then
    local d=${BASH_REMATCH[1]} rest=${BASH_REMATCH[2]}
    r="${d^^}:${rest:-/}"
  elif [[ $r == /* ]] && type -P cygpath >/dev/null 2>&1; then
    local m
    m=$(cygpath -m "$r" 2>/dev/null) && [[ -n $m ]] && r=$m
  fi
  ZV_ROOT=$r
}

# zv_json_escape TEXT: TEXT with backslash, double quote, line feed, carriage
# return and tab escaped for a JSON string.
zv_json_escape() {
  local t=$1
  t=${t//\\/\\\\}
  t=${t//\"/\\\"}
  t=${t//$'\n'/\\n}
  t=${t//$'\r'/\\r}
  t=${t//$'\t'/\\t}
  REPLY=$t
}

# zv_jraw INPUT KEY [MAX]: the first string value of "KEY" in the JSON text
# INPUT, still escaped as sent, at most MAX characters (4000). Occurrences of
# the key not followed by a colon and a string are skipped.
zv_jraw() {
  local s=$1 max=${3:-4000} r v part n i re="\"$2\"[[:space:]]*:[[:space:]]*\"(.*)"
  REPLY=
  [[ $s == *"\"$2\""* && $s =~ $re ]] || return 1
  r=${BASH_REMATCH[1]:0:max}
  v=
  while [[ $r =~ ^[^\"]* ]]; do
    part=${BASH_REMATCH[0]}
    v+=$part
    ((${#part} < ${#r})) || break
    r=${r:${#part}+1}
    # A quote after an odd run of backslashes belongs to the string.
    n=${#v}
    i=$((n - 1))
    while ((i >= 0)) && [[ ${v:i:1} == "\\" ]]; do i=$((i - 1)); done
    (((n - 1 - i) % 2 == 0)) && break
    v+=\"
  done
  REPLY=$v
}

# zv_jstr INPUT KEY: zv_jraw for plain identifiers (at most 512 characters); a
# value holding a backslash counts as absent.
zv_jstr() {
  zv_jraw "$1" "$2" 512 || return 1
  [[ $REPLY == *\\* ]] && {
    REPLY=
    return 1
  }
  return 0
}

# zv_sub_build INPUT: the sub-agent fragment when the hook fires inside a
# sub-agent (then the session_id is the parent's).
zv_sub_build() {
  local id ty=""
  REPLY=
  zv_jstr "$1" agent_id || return 0
  id=$REPLY
  REPLY=
  [[ -n $id && $id != *[!A-Za-z0-9._-]* ]] || return 0
  if zv_jstr "$1" agent_type; then ty=$REPLY; fi
  [[ $ty == *[!A-Za-z0-9._:-]* ]] && ty=""
  REPLY=",\"zv_subagent\":\"$id\",\"zv_subagent_type\":\"$ty\""
}

# zv_session_id INPUT: the input's session_id when it is a plain identifier.
zv_session_id() {
  zv_jstr "$1" session_id || return 1
  [[ -n $REPLY && $REPLY != *[!A-Za-z0-9._-]* ]] && return 0
  REPLY=
  return 1
}

# zv_sf_build INPUT [HOST]: the session fragment, then the sub-agent fragment;
# empty without a plain session_id.
zv_sf_build() {
  local sid
  REPLY=
  zv_session_id "$1" || return 0
  sid=$REPLY
  zv_sub_build "$1"
  REPLY=",\"zv_session\":\"$sid\",\"zv_agent\":\"${2:-claude-code}\"$REPLY"
}

# zv_caller_build INPUT: the caller's name for the daemon, `,"agent":"session-
# <first 12 characters of the session_id>"`, so that a call still names its
# caller where the daemon cannot bind it to the host session (a folder that
# is not a registered project); where it can, the session's own name wins.
# Empty without a plain session_id.
zv_caller_build() {
  REPLY=
  zv_session_id "$1" || return 0
  REPLY=",\"agent\":\"session-${REPLY:0:12}\""
}

# zv_cut_json TEXT MAX: TEXT cut to MAX characters without a broken escape at
# its end.
zv_cut_json() {
  local t=${1:0:$2} bs
  if [[ $t =~ (\\+)u[0-9A-Fa-f]{0,3}$ ]]; then
    bs=${BASH_REMATCH[1]}
    if ((${#bs} % 2 == 1)); then
      t=${t:0:${#t}-${#BASH_REMATCH[0]}+${#bs}-1}
    fi
  fi
  if [[ $t =~ \\+$ ]] && ((${#BASH_REMATCH[0]} % 2 == 1)); then
    t=${t:0:${#t}-1}
  fi
  REPLY=$t
}

# zv_text_v RESPONSE: the text of a successful tool result, unescaped.
zv_text_v() {
  local resp=$1 t
  REPLY=
  [[ $resp == *'"result"'* ]] || return 1
  [[ $resp =~ \"isError\"[[:space:]]*:[[:space:]]*true ]] && return 1
  zv_jraw "$resp" text 1000000 || return 1
  t=$REPLY
  t=${t//\\\\/$'\x01'}
  t=${t//\\\"/\"}
  t=${t//\\n/$'\n'}
  t=${t//\\t/$'\t'}
  t=${t//\\r/}
  t=${t//\\\//\/}
  t=${t//\\u003c/<}
  t=${t//\\u003C/<}
  t=${t//\\u003e/>}
  t=${t//\\u003E/>}
  t=${t//\\u0026/"&"}
  t=${t//$'\x01'/\\}
  REPLY=$t
}

# zv_is_refusal TEXT: the daemon refused the call; the text is a notice for
# the person, never project memory.
zv_is_refusal() {
  [[ $1 == "⛔"* ]]
}

# zv_emit EVENT TEXT: TEXT as context in the current output mode.
zv_emit() {
  if ((ZV_JSON)); then
    zv_json_escape "$2"
    printf '{"hookSpecificOutput":{"hookEventName":"%s","additionalContext":"%s"}}\n' "$1" "$REPLY"
  else
    printf '%s\n' "$2"
  fi
}

# zv_call NAME ARGS [TIMEOUT]: calls the daemon's MCP tool NAME with the
# project root and the JSON fragment ARGS (which begins with a comma); the
# raw answer goes to REPLY. Fails when curl is missing or nothing answered
# (curl's exit code in ZV_CURL_RC: 28 when it timed out).
zv_call() {
  local out
  REPLY=
  ZV_CURL_RC=0
  out=$(curl -q -s --noproxy '*' --connect-timeout 1 --max-time "${3:-5}" -X POST "$ZV_BASE/mcp" \
    -H "Content-Type: application/json" -H "Accept: application/json" \
    --data-binary "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":{\"root\":\"$ZV_ROOT_J\"$2}}}" 2>/dev/null) || {
    ZV_CURL_RC=$?
    return 1
  }
  [[ -n $out ]] || return 1
  REPLY=$out
}

# zv_hook_curl: the fixed part of a POST of standard input to /hook, with the
# HTTP status as the last output line (000 when nothing answered); the caller
# adds the total time and the event and agent-type headers.
zv_hook_curl() {
  ZV_HOOK_CURL=(curl -q -s --noproxy '*' --connect-timeout 0.5 -X POST "$ZV_BASE/hook"
    -H "Content-Type: application/json" -H "X-Zorvane-Root: $ZV_ROOT"
    -H "X-Zorvane-TS: ${EPOCHREALTIME-}" --data-binary @- -w $'\n%{http_code}')
}

# zv_read_input: the whole standard input in ZV_INPUT (read builtin).
zv_read_input() {
  ZV_INPUT=
  IFS= read -r -d '' ZV_INPUT || true
}

# zv_trim TEXT: TEXT without leading and trailing white space.
zv_trim() {
  local t=$1
  t=${t#"${t%%[![:space:]]*}"}
  t=${t%"${t##*[![:space:]]}"}
  REPLY=$t
}

# zv_line_value TEXT PREFIX: the rest of the first line of TEXT that begins
# with PREFIX.
zv_line_value() {
  local re=$'(^|\n)'"$2"$'([^\n]*)'
  REPLY=
  [[ $1 == *"$2"* && $1 =~ $re ]] || return 1
  REPLY=${BASH_REMATCH[2]}
}
