#!/usr/bin/env bash
# The README's run command, as an operator types it, into a temporary base
# folder on free ports: it installs what is missing, builds the release
# tree, installs the server, the client and the tools and runs the server
# until its hosts are up; then SIGTERM stops it and it must exit cleanly.
# The build command run again then has nothing to build.
#   run_command_test.sh <checkout>
set -uo pipefail
root=$1
tmp=$(mktemp -d /tmp/kvn-run-command-XXXXXX)
source "$root/acceptance/command_road.sh"
server=
cleanup() {
  kill_left "$server"
  [[ -z "${KVN_KEEP_TEST_TREE:-}" ]] && rm -rf "$tmp"
}
trap cleanup EXIT

mapfile -t ports < <(free_ports 2)
collector=${ports[0]} client=${ports[1]}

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
# Every program and tool of an installation.
for program in kvserver kvclient kvsvrsvc kvsvcmgr kvscm KvRunRex KvSend KVMDMTST KvLogRd kvdatdump KvSesClr \
               libkvtelsim.so; do
  if [[ ! -x "$tmp/base/bin/$program" ]]; then
    echo "$program was not installed into <base>/bin"
    exit 1
  fi
done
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

# With nothing changed the build does no work (the configure step runs
# again, as it does on every run).
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" \
  KVN_BASE="$tmp/base" KVN_JOBS="${KVN_JOBS:-2}" bash "$root/scripts/install-release" >"$tmp/again.out" 2>&1 ||
  { echo "the build command failed the second time"; grep -v password "$tmp/again.out" | tail -20; exit 1; }
if ! grep -q "ninja: no work to do." "$tmp/again.out"; then
  echo "the second build did work:"
  grep -v password "$tmp/again.out" | tail -20
  exit 1
fi
echo "the second build had nothing to do"
