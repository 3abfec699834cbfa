#!/usr/bin/env bash
# The installer's port check: a Message Collector port outside 23-32767 or a
# client port outside 1035-32767 is refused with a message before anything
# is installed; the ends of both ranges pass the check.
#   install_ports_test.sh <source folder>
set -uo pipefail
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# install-base with the ports given, into a base folder of its own, from a
# build folder that does not exist; its exit code, its output in $tmp/out.
run() { # collector client
  rm -rf "$tmp/base"
  KVN_COLLECTOR_PORT=$1 KVN_CLIENT_PORT=$2 bash "$root/scripts/install-base" "$tmp/no-build" "$tmp/base" \
    >"$tmp/out" 2>&1
}

refused() { # collector client name
  run "$1" "$2"
  local code=$?
  if [[ $code -ne 2 ]] || ! grep -q "install-base: $3 must be a port from" "$tmp/out" || [[ -e "$tmp/base" ]]; then
    echo "FAIL: collector $1 client $2: exit $code, base made: $([[ -e $tmp/base ]] && echo yes || echo no)"
    cat "$tmp/out"
    failed=1
  fi
}

# Passed: no refusal, and the install went on to make the base folder.
passed() { # collector client
  run "$1" "$2"
  if grep -q "must be a port" "$tmp/out" || [[ ! -d "$tmp/base" ]]; then
    echo "FAIL: collector $1 client $2 refused"
    cat "$tmp/out"
    failed=1
  fi
}

refused 1090 40000 KVN_CLIENT_PORT
refused 1090 1034 KVN_CLIENT_PORT
refused 1090 32768 KVN_CLIENT_PORT
refused 1090 port KVN_CLIENT_PORT
refused 22 1035 KVN_COLLECTOR_PORT
refused 40000 1035 KVN_COLLECTOR_PORT
passed 23 1035
passed 32767 32767
exit $failed
