#!/usr/bin/env bash
# The README's run command, as an operator types it, into a temporary base
# folder on free ports: it installs what is missing, builds the release
# tree, installs the server and runs it until its hosts are up; then SIGTERM
# stops it and it must exit cleanly.
#   run_command_test.sh <checkout>
set -uo pipefail
root=$1
tmp=$(mktemp -d /tmp/kvn-run-command-XXXXXX)
server=
cleanup() {
  if [[ -n "$server" ]] && kill -0 "$server" 2>/dev/null; then
    kill -KILL "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  [[ -z "${KVN_KEEP_TEST_TREE:-}" ]] && rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port nobody listens on.
free_port() {
  local port hex
  while :; do
    port=$((20000 + RANDOM % 12768)) # the ports the installer takes end at 32767
    hex=$(printf ':%04X ' "$port")
    if ! grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}
collector=$(free_port)
client=$(free_port)
while [[ "$client" == "$collector" ]]; do client=$(free_port); done

mkdir -p "$tmp/run" "$tmp/home"
chmod 700 "$tmp/run"
# The server runs headless, its pipes and settings inside the temporary tree.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" \
  KVN_BASE="$tmp/base" KVN_COLLECTOR_PORT="$collector" KVN_CLIENT_PORT="$client" \
  KVN_JOBS="${KVN_JOBS:-2}" bash "$root/scripts/run" >"$tmp/run.out" 2>&1 &
server=$!

log="$tmp/base/logs/kvserver.log"
limit=$((SECONDS + ${KVN_RUN_COMMAND_LIMIT:-3500}))
until grep -q "Host Management initialization successful." "$log" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null; then
    # The starter password is in run.out: show only what failed.
    echo "scripts/run ended before the server was up"
    grep -v "password" "$tmp/run.out" | tail -40
    exit 1
  fi
  if ((SECONDS > limit)); then
    echo "the server was not up in time"
    grep -v "password" "$tmp/run.out" | tail -40
    exit 1
  fi
  sleep 1
done
echo "up: $(grep -c . "$log") log lines; collector port $collector, client port $client"

# The starter configuration took the ports given: the collector listens.
if ! awk -v p="$(printf ':%04X' "$collector")" '$2 ~ p"$" && $4 == "0A" {found=1} END {exit !found}' /proc/net/tcp; then
  echo "the Message Collector does not listen on port $collector"
  exit 1
fi
if ! grep -q "install-base: starter configuration written" "$tmp/run.out"; then
  echo "no starter configuration was written"
  exit 1
fi
# The programs' help files lie in the help folder beside bin, where the
# server found its own.
for help in kvserver.hlp kvclient.hlp kvsvcmgr.hlp; do
  if [[ ! -s "$tmp/base/help/$help" ]]; then
    echo "help/$help was not installed"
    exit 1
  fi
done
if grep -q "kvserver.hlp cannot be opened" "$log"; then
  echo "kvserver did not find its help file"
  exit 1
fi

kill -TERM "$server"
status=0
for _ in $(seq 1 120); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.5
done
if kill -0 "$server" 2>/dev/null; then
  echo "kvserver did not end within 60 s of SIGTERM"
  exit 1
fi
wait "$server"
status=$?
server=
if ((status != 0)); then
  echo "kvserver exited with status $status"
  tail -40 "$log"
  exit 1
fi
grep -q "KORVANE Server Shutdown Successful" "$log" || { echo "no shutdown line"; tail -40 "$log"; exit 1; }
echo "stopped cleanly"
