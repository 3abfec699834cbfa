#!/usr/bin/env bash
# The README's example script on the installed server, as the README
# says: scripts/run installs the test build (KVN_BUILD) into a temporary
# base folder with peers on for this machine and starts kvserver; the
# script, copied from the README's rexx block with only its mail server
# argument replaced by this test's SMTP server (aiosmtpd), goes into
# <base>/scripts. KvSend sends an old ALERT line to the Message Collector
# before the script starts; KvRunRex starts it through the peer port and
# waits for its end; KvSend then sends new ALERT lines (numbered, one a
# second, until a mail arrives: the script watches from a moment the road
# cannot see); one mail arrives, with a new line and not the old one, and
# KvRunRex reports the script completed.
#   readme_script_test.sh <checkout> <build tree>
set -uo pipefail
root=$1
build=$2
tmp=$(mktemp -d /tmp/kvn-readme-script-XXXXXX)
source "$root/acceptance/command_road.sh"
server=
smtp=
runrex=
cleanup() {
  kill_left "$runrex" "$server"
  [[ -n "$smtp" ]] && kill -TERM "$smtp" 2>/dev/null && wait "$smtp" 2>/dev/null
  [[ -z "${KVN_KEEP_TEST_TREE:-}" ]] && rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "$1"
  show_tails "$tmp/run.out" "$tmp/runrex.out" "$tmp/smtp.out" "$tmp/base/logs/kvserver.log"
  exit 1
}

# The example: the README's one rexx block, its file name on the line that
# opens it.
awk '/^```rexx$/ {inside = 1; next} /^```$/ {inside = 0} inside' "$root/README.md" >"$tmp/example.rex"
name=$(sed -n '1s|^/\* \([A-Za-z0-9_]*\.rex\):.*|\1|p' "$tmp/example.rex")
[[ -n "$name" ]] || fail "the README's rexx block does not begin with its file name"
grep -q "KVN_SEND_EMAIL('mail.example.com'," "$tmp/example.rex" ||
  fail "the README's example does not name mail.example.com as its mail server"

mapfile -t ports < <(free_ports 4)
collector=${ports[0]} client=${ports[1]} peer=${ports[2]} mail=${ports[3]}
# The system's interpreter, where scripts/install-deps installed aiosmtpd.
/usr/bin/python3 "$root/notf/testdata/smtp_sink.py" "$mail" "$tmp/mail.json" >"$tmp/smtp.out" 2>&1 &
smtp=$!
wait_for "$tmp/smtp.out" "ready" "$smtp" "the SMTP server"

road_home "$build"
env -u DISPLAY -u WAYLAND_DISPLAY "${road_env[@]}" \
  KVN_COLLECTOR_PORT="$collector" KVN_CLIENT_PORT="$client" KVN_PEER_PORT="$peer" KVN_PEERS=127.0.0.1 \
  bash "$root/scripts/run" >"$tmp/run.out" 2>&1 &
server=$!
wait_for "$tmp/base/logs/kvserver.log" "Host Management initialization successful." "$server" "scripts/run"

send_line() { # text
  "$tmp/base/bin/KvSend" "127.0.0.1:$collector" "$1" >"$tmp/kvsend.out" 2>&1 ||
    fail "KvSend failed: $(cat "$tmp/kvsend.out")"
}

# A line from before the script: never mailed.
send_line "ALERT printer jam on SYSB"
wait_for "$tmp/base/logs/msgclect.log" "ALERT printer jam on SYSB" "$server" "kvserver"

# Only the mail server argument changes.
sed "s/KVN_SEND_EMAIL('mail.example.com',/KVN_SEND_EMAIL('127.0.0.1:$mail',/" "$tmp/example.rex" \
  >"$tmp/base/scripts/$name"
(cd "$tmp" && exec "$tmp/base/bin/KvRunRex" -wait=120 "127.0.0.1:$peer" "$name") >"$tmp/runrex.out" 2>&1 &
runrex=$!
wait_for "$tmp/runrex.out" "Message sent" "$runrex" "KvRunRex"
for ((n = 1; n <= 60; n++)); do
  grep -q "ALERT" "$tmp/mail.json" 2>/dev/null && break
  kill -0 "$runrex" 2>/dev/null || break
  send_line "ALERT disk full on SYSA $n"
  sleep 1
done
grep -q "printer jam" "$tmp/mail.json" && fail "the old line was mailed: $(cat "$tmp/mail.json")"
wait_for "$tmp/mail.json" "ALERT disk full on SYSA" "$smtp" "the SMTP server"
wait_end "$runrex" "KvRunRex"
status=$?
runrex=
((status == 0)) || fail "KvRunRex exited with $status"
grep -q "Received: DATARPLY OK - Script completed: " "$tmp/runrex.out" || fail "KvRunRex reported no completed script"
(($(wc -l <"$tmp/mail.json") == 1)) || fail "more than one mail: $(cat "$tmp/mail.json")"
echo "$name mailed a new collected line, not the old one, and completed"

end_by_term "$server" "kvserver"
status=$?
server=
((status == 0)) || fail "kvserver exited with status $status"
