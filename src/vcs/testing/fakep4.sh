#!/bin/bash
# A scripted stand-in for the Perforce command-line client, for tests only.
# Installed as <dir>/bin/p4 by the FakeP4 helper (fakep4.h), which puts
# <dir>/bin first on PATH.
#
# Every call appends one line to <dir>/calls.log: tab-separated fields, each
# with "\" "\t" "\n" "\r" written as \\ \t \n \r and an unset variable as \u:
#   working folder, P4CONFIG, PWD, P4PORT, P4CLIENT, P4USER, standard input,
#   then one field per argument.
# The answer comes from <dir>/answers/<n>.key: the first key whose text equals
# the call's argument fields (escaped, joined by tabs) gives <n>.out on
# standard output, <n>.err on standard error and the exit code in <n>.rc.
# A call without an answer prints nothing and exits 0.
#
# Only shell built-ins run (no forks): the tests call it often.
set -u
dir=${0%/*}
dir=${dir%/*}

# esc VALUE: the escaped value in $E.
esc() {
  E=$1
  E=${E//\\/\\\\}
  E=${E//$'\t'/\\t}
  E=${E//$'\n'/\\n}
  E=${E//$'\r'/\\r}
}
# envf NAME: the escaped variable in $E, \u when unset.
envf() {
  if [[ -v $1 ]]; then esc "${!1}"; else E='\u'; fi
}

line=""
envf PWD
pwdField=$E
cd -P . 2>/dev/null
esc "$PWD"
line+=$E
envf P4CONFIG; line+=$'\t'$E
line+=$'\t'$pwdField
envf P4PORT; line+=$'\t'$E
envf P4CLIENT; line+=$'\t'$E
envf P4USER; line+=$'\t'$E

input=""
IFS= read -r -d '' input || true
esc "$input"
line+=$'\t'$E

key=""
first=1
for a in "$@"; do
  esc "$a"
  line+=$'\t'$E
  if ((first)); then key=$E; first=0; else key+=$'\t'$E; fi
done
printf '%s\n' "$line" >>"$dir/calls.log"

shopt -s nullglob
for k in "$dir"/answers/*.key; do
  want=""
  IFS= read -r -d '' want <"$k" || true
  if [[ $want == "$key" ]]; then
    n=${k%.key}
    out="" err="" rc=0
    IFS= read -r -d '' out <"$n.out" || true
    IFS= read -r -d '' err <"$n.err" || true
    IFS= read -r rc <"$n.rc" || true
    printf '%s' "$out"
    printf '%s' "$err" >&2
    exit "$rc"
  fi
done
exit 0
