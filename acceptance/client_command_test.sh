#!/usr/bin/env bash
# The README's client command against the README's server, with the test
# build in place of the release tree (KVN_BUILD): scripts/run installs
# kvserver into a temporary base folder on free ports and starts it;
# scripts/client, offscreen, starts kvclient, which connects to the local
# server at once; its logon prompt is answered with ADMINISTRATOR and the
# password the install step printed, as an operator types them (a Qt
# plug-in of the test fills the prompt and presses OK), and the server logs
# the logon. SIGTERM then ends the client and the server cleanly. Without a
# display the command refuses before it builds or installs anything.
#   client_command_test.sh <checkout> <build tree> <Qt plug-in folder>
set -uo pipefail
root=$1
build=$2
plugins=$3
tmp=$(mktemp -d /tmp/kvn-client-command-XXXXXX)
source "$root/acceptance/command_road.sh"
server=
client=
cleanup() {
  kill_left "$client" "$server"
  [[ -z "${KVN_KEEP_TEST_TREE:-}" ]] && rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "$1"
  show_tails "$tmp/run.out" "$tmp/client.out" "$tmp/base/logs/kvserver.log" "$tmp/base/logs/kvclient.log"
  exit 1
}

# No display: a clear refusal on standard error, nothing installed.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM KVN_BASE="$tmp/nobase" KVN_BUILD="$build" \
  bash "$root/scripts/client" >"$tmp/refusal.out" 2>"$tmp/refusal.err"
status=$?
((status == 2)) || fail "scripts/client without a display exited with $status"
grep -q "needs a display" "$tmp/refusal.err" || fail "no reason on standard error: $(cat "$tmp/refusal.err")"
[[ ! -e "$tmp/nobase" ]] || fail "scripts/client installed without a display"

mapfile -t ports < <(free_ports 2)
road_home "$build"

env -u DISPLAY -u WAYLAND_DISPLAY "${road_env[@]}" KVN_COLLECTOR_PORT="${ports[0]}" KVN_CLIENT_PORT="${ports[1]}" \
  bash "$root/scripts/run" >"$tmp/run.out" 2>&1 &
server=$!
wait_for "$tmp/base/logs/kvserver.log" "Host Management initialization successful." "$server" "scripts/run"
password=$(sed -n 's/^install-base: user ADMINISTRATOR, password: \([A-Za-z0-9]*\) .*/\1/p' "$tmp/run.out")
[[ -n "$password" ]] || fail "the install step printed no password"
grep -q "^install-base: starter client configuration written" "$tmp/run.out" ||
  fail "no starter client configuration was written"

env -u DISPLAY -u WAYLAND_DISPLAY "${road_env[@]}" QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$plugins" \
  QT_QPA_GENERIC_PLUGINS=kvnlogonanswer:ADMINISTRATOR KVN_ROAD_LOGON_PASSWORD="$password" \
  bash "$root/scripts/client" >"$tmp/client.out" 2>&1 &
client=$!
wait_for "$tmp/base/logs/kvserver.log" "UserID ADMINISTRATOR logged on." "$client" "scripts/client"
echo "kvclient connected at start and logged on through its prompt (client port ${ports[1]})"

# SIGTERM ends each cleanly.
end_by_term "$client" "kvclient"
status=$?
client=
((status == 0)) || fail "kvclient exited with status $status"
end_by_term "$server" "kvserver"
status=$?
server=
((status == 0)) || fail "kvserver exited with status $status"
grep -q "KORVANE Server Shutdown Successful" "$tmp/base/logs/kvserver.log" || fail "no server shutdown line"
echo "client and server stopped cleanly"
