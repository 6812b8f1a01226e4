#!/usr/bin/env bash
# An MCP server over standard input and output that forwards every message
# to the daemon's /mcp on 127.0.0.1. It never ends because the daemon is
# away: it answers locally meanwhile and re-attaches by itself when the
# daemon is back, telling the client to fetch the tools again. Only the end
# of its input ends it. Needs bash and curl.
#   mcp-proxy.sh [--port=N]
port=""
have_port=0
for a in "$@"; do
  case $a in --port=*) port=${a#--port=} have_port=1 ;; esac
done
if ((!have_port)); then
  if [[ -n ${CLAUDE_PLUGIN_OPTION_PORT-} ]]; then
    port=$CLAUDE_PLUGIN_OPTION_PORT
  elif [[ -n ${ZORVANE_PORT-} ]]; then
    port=$ZORVANE_PORT
  else
    port=8766
  fi
fi
[[ -z $port || $port == *[!0-9]* ]] && port=8766
url="http://127.0.0.1:$port/mcp"
down_text="Zorvane daemon not reachable on 127.0.0.1:$port. Start it (zorvane start, or open the Zorvane app); the tools come back by themselves when it answers."

# A private folder for the last request's headers and body; without one the
# proxy answers as while the daemon is down.
dir=$(mktemp -d 2>/dev/null) || dir=""
if [[ -z $dir ]]; then
  dir="${TMPDIR:-/tmp}/zorvane-mcp-$$"
  mkdir -m 700 -- "$dir" 2>/dev/null || dir=""
fi
trap '[[ -n $dir ]] && rm -rf -- "$dir"' EXIT

session=""     # the Mcp-Session-Id the daemon handed out last
init_msg=""    # the client's initialize, sent again on re-attaching
down=0         # the daemon did not answer the last message
init_local=0   # initialize was answered here
listed=0       # the client has listed the tools
status=""      # HTTP status of the last post
body=""        # body of the last post

# post MESSAGE: posts one message; fails when nothing answered.
post() {
  local h line args=()
  status="" body=""
  [[ -n $dir ]] || return 1
  printf '%s' "$1" >"$dir/req" 2>/dev/null || return 1
  : >"$dir/headers" 2>/dev/null
  : >"$dir/body" 2>/dev/null
  [[ -n $session ]] && args=(-H "Mcp-Session-Id: $session")
  status=$(curl -s --connect-timeout 2 --max-time 600 -X POST "$url" \
    -H "Content-Type: application/json" -H "Accept: application/json, text/event-stream" \
    "${args[@]}" --data-binary @"$dir/req" -D "$dir/headers" -o "$dir/body" \
    -w '%{http_code}' 2>/dev/null)
  [[ $status =~ ^[1-9][0-9][0-9]$ ]] || return 1
  while IFS= read -r line; do
    line=${line%$'\r'}
    h=${line%%:*}
    if [[ ${h,,} == mcp-session-id ]]; then
      h=${line#*:}
      h=${h#"${h%%[![:space:]]*}"}
      h=${h%"${h##*[![:space:]]}"}
      [[ -n $h ]] && session=$h
    fi
  done <"$dir/headers"
  IFS= read -r -d '' body <"$dir/body"
  return 0
}

alive() {
  local code
  code=$(curl -s -o /dev/null --connect-timeout 1 --max-time 3 -w '%{http_code}' "$url" 2>/dev/null)
  [[ $code == 2[0-9][0-9] ]]
}

reattach() {
  if [[ -z $init_msg ]]; then
    down=0
    return 0
  fi
  session=""
  post "$init_msg" && [[ $status == 2[0-9][0-9] ]] || return 1
  post '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  down=0
  if ((init_local || listed)); then
    printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}'
  fi
  init_local=0
  printf 'zorvane-mcp: daemon back on 127.0.0.1:%s: re-attached\n' "$port" >&2
}

# json_text TEXT: TEXT as a JSON string body.
json_text() {
  local t=$1
  t=${t//\\/\\\\}
  t=${t//\"/\\\"}
  REPLY=$t
}

# local_answer METHOD ID MESSAGE: the answer while the daemon is away.
local_answer() {
  local m=$1 id=$2 pv="2025-03-26"
  [[ -n $id ]] || return 0
  json_text "$down_text"
  local dt=$REPLY
  case $m in
    initialize)
      [[ $3 =~ \"protocolVersion\"[[:space:]]*:[[:space:]]*\"([^\"\\]*)\" ]] && pv=${BASH_REMATCH[1]}
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"%s","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"zorvane","version":"proxy"},"instructions":"%s"}}\n' "$id" "$pv" "$dt"
      ;;
    tools/list) printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[]}}\n' "$id" ;;
    tools/call) printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"%s"}],"isError":true}}\n' "$id" "$dt" ;;
    ping) printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id" ;;
    resources/list) printf '{"jsonrpc":"2.0","id":%s,"result":{"resources":[]}}\n' "$id" ;;
    prompts/list) printf '{"jsonrpc":"2.0","id":%s,"result":{"prompts":[]}}\n' "$id" ;;
    *) printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32000,"message":"%s"}}\n' "$id" "$dt" ;;
  esac
}

handle() {
  local msg=$1 method="" id="" idre='"id"[[:space:]]*:[[:space:]]*("([^"\\]|\\.)*"|-?[0-9]+)'
  [[ $msg =~ \"method\"[[:space:]]*:[[:space:]]*\"([^\"\\]*)\" ]] && method=${BASH_REMATCH[1]}
  # The SDKs put the id last, after params that may hold an "id" of their own.
  if [[ $msg =~ ,[[:space:]]*${idre}[[:space:]]*\}[[:space:]]*$ ]]; then
    id=${BASH_REMATCH[1]}
  elif [[ $msg =~ $idre ]]; then
    id=${BASH_REMATCH[1]}
  fi
  if [[ $method == initialize ]]; then
    init_msg=$msg
  elif ((down)) && alive; then
    reattach
  fi
  [[ $method == tools/list ]] && listed=1
  if post "$msg"; then
    down=0
    [[ $status == 202 || $status == 204 ]] && return 0
    if [[ $body == "{"* ]]; then
      body=${body//$'\r'/}
      body=${body//$'\n'/}
      [[ $method == initialize ]] && body=${body//'"tools":{}'/'"tools":{"listChanged":true}'}
      printf '%s\n' "$body"
    elif [[ -n $id ]]; then
      local text=${body:-HTTP $status}
      text=${text//[\"\\]/}
      text=${text//$'\r'/ }
      text=${text//$'\n'/ }
      text=${text//$'\t'/ }
      printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32603,"message":"zorvane daemon answered HTTP %s: %s"}}\n' "$id" "$status" "${text:0:300}"
    fi
    return 0
  fi
  if ((!down)); then
    printf 'zorvane-mcp: daemon not reachable on 127.0.0.1:%s — answering locally until it is back\n' "$port" >&2
  fi
  down=1
  [[ $method == initialize ]] && init_local=1
  local_answer "$method" "$id" "$msg"
}

pending=""
while :; do
  line=""
  IFS= read -r -t 10 line
  rc=$?
  if ((rc > 128)); then
    pending+=$line
    if ((down)) && alive; then reattach; fi
    continue
  fi
  line=$pending$line
  pending=""
  line=${line%$'\r'}
  [[ -n ${line//[[:space:]]/} ]] && handle "$line"
  ((rc == 0)) || break
done
exit 0
