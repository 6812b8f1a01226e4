#!/usr/bin/env bash
# Keeps the daemon's block in the project's AGENTS.md and CLAUDE.md. The
# block is the same for a whole release (the files are part of the prompt
# prefix the providers cache), so a file is rewritten only when its bytes
# change. Only regular files are written; a link is written through its real
# target when that lies inside the project, and never when it points out.
#   agents-md.sh [--agent=<host>] [--port=N]
here=${BASH_SOURCE[0]%/*}
# shellcheck source=_lib.sh
. "$here/_lib.sh" || exit 0
zv_init "$@"
start_marker="<!-- zorvane:start -->"
end_marker="<!-- zorvane:end -->"

# The caller names itself: there is no session behind this run.
zv_call memory_get ',"brief_block":true,"agent":"agents-md"' 5 || exit 0
zv_text_v "$REPLY" || exit 0
block=$REPLY
[[ $block == *"is not indexed"* || $block == *"Last update "* ]] && exit 0
[[ $block == *"## Zorvane project memory"* ]] || exit 0
zv_is_refusal "$block" && exit 0
zv_trim "$block"
[[ -n $REPLY ]] || exit 0

# Only what lies between the markers, without a blank first or last line.
if [[ $block == *"$start_marker"* ]]; then
  block=${block:${#block%%"$start_marker"*}+${#start_marker}}
fi
if [[ $block == *"$end_marker"* ]]; then
  block=${block%"$end_marker"*}
fi
block=${block#$'\n'}
block=${block%$'\n'}
[[ $block =~ ^[[:blank:]]*(\r?)$'\n' ]] && block=${block:${#BASH_REMATCH[0]}}
[[ $block =~ $'\n'[[:blank:]]*$ ]] && block=${block:0:${#block}-${#BASH_REMATCH[0]}}

dir=$ZV_ROOT
if type -P cygpath >/dev/null 2>&1; then
  d=$(cygpath -u "$dir" 2>/dev/null) && [[ -n $d ]] && dir=$d
fi
[[ -d $dir ]] || exit 0
real_dir=$(cd "$dir" 2>/dev/null && pwd -P) || exit 0
written=()

# zv_target FILE: the regular file to write for FILE (itself, or the real
# target of a link inside the project); fails for anything else.
zv_target() {
  local f=$1 t
  REPLY=$f
  if [[ -L $f ]]; then
    t=$(readlink -f -- "$f" 2>/dev/null) || return 1
    [[ $t == "$real_dir"/* ]] || return 1
    REPLY=$t
  fi
  [[ ! -e $REPLY || -f $REPLY ]]
}

# zv_write FILE CREATE: the block written into FILE.
zv_write() {
  local f=$1 old="" new w tmp line
  zv_target "$f" || return 0
  f=$REPLY
  for w in "${written[@]}"; do [[ $w == "$f" ]] && return 0; done
  written+=("$f")
  if [[ ! -e $f ]]; then
    (($2)) || return 0
    new="$start_marker"$'\n'"$block"$'\n'"$end_marker"$'\n'
  else
    IFS= read -r -d '' old <"$f"
    local lines=() src=${old%$'\n'}
    [[ -n $old ]] && while IFS= read -r line; do lines+=("$line"); done <<<"$src"
    local i n=${#lines[@]} s=-1 e=-1
    for ((i = 0; i < n; i++)); do
      if ((s < 0)) && [[ ${lines[i]%$'\r'} == "$start_marker" ]]; then
        s=$i
      elif ((s >= 0)) && [[ ${lines[i]%$'\r'} == "$end_marker" ]]; then
        e=$i
        break
      fi
    done
    if ((s >= 0 && e > s)); then
      new=""
      for ((i = 0; i <= s; i++)); do new+=${lines[i]}$'\n'; done
      new+=$block$'\n'
      for ((i = e; i < n; i++)); do new+=${lines[i]}$'\n'; done
      [[ $old == *$'\n' || -z $old ]] || new=${new%$'\n'}
    else
      new=$old
      [[ -z $new || $new == *$'\n' ]] || new+=$'\n'
      new+=$'\n'"$start_marker"$'\n'"$block"$'\n'"$end_marker"$'\n'
    fi
    [[ $new == "$old" ]] && return 0
  fi
  tmp="$f.zorvane.tmp.$$"
  if { printf '%s' "$new" >"$tmp"; } 2>/dev/null && mv -f -- "$tmp" "$f" 2>/dev/null; then
    return 0
  fi
  rm -f -- "$tmp" 2>/dev/null
  return 0
}

zv_write "$dir/AGENTS.md" 1
claude="$dir/CLAUDE.md"
if [[ ! -e $claude && ! -L $claude ]]; then
  { printf '@AGENTS.md\n' >"$claude.zorvane.tmp.$$" && mv -f -- "$claude.zorvane.tmp.$$" "$claude"; } 2>/dev/null ||
    rm -f -- "$claude.zorvane.tmp.$$" 2>/dev/null
  exit 0
fi
if zv_target "$claude" && [[ -f $REPLY ]]; then
  IFS= read -r -d '' doc <"$REPLY"
  if [[ $doc =~ (^|$'\n')[[:blank:]]*@(\./)?AGENTS\.md[[:blank:]]*$'\r'?($'\n'|$) ]]; then exit 0; fi
  zv_write "$claude" 0
fi
exit 0
