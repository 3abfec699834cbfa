# What the roads that run the README's commands share (sourced): a
# temporary tree, its home and environment, free ports, bounded waits for a
# text and a stop by SIGTERM. The road sets `tmp` and defines `fail` before
# it calls them.

# The road's own home and runtime folder under $tmp and the leak
# suppressions of the programs it runs; road_env then holds the environment
# the README's commands run with there, on the build tree given.
road_home() { # build
  mkdir -p "$tmp/run" "$tmp/home"
  chmod 700 "$tmp/run"
  printf 'leak:libfontconfig\nleak:_dlerror_run\n' >"$tmp/lsan.supp"
  road_env=(HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config"
            KVN_BASE="$tmp/base" KVN_BUILD="$1" KVN_JOBS=2 LSAN_OPTIONS="suppressions=$tmp/lsan.supp")
}

# A loopback port nobody listens on, in the range the installer accepts for
# every port (20000-31999).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    if ! grep -q "$(printf ':%04X ' "$port")" /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# n distinct free ports, one a line.
free_ports() { # n
  local ports=() port
  while ((${#ports[@]} < $1)); do
    port=$(free_port)
    [[ " ${ports[*]} " == *" $port "* ]] || ports+=("$port")
  done
  printf '%s\n' "${ports[@]}"
}

# Waits (at most 120 s) until the file holds the text, while the process
# runs; fails otherwise.
wait_for() { # file text pid what
  local limit=$((SECONDS + 120))
  until grep -qF "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || fail "$4 ended before \"$2\""
    ((SECONDS > limit)) && fail "no \"$2\" in $1"
    sleep 0.2
  done
}

# Waits (at most the seconds given, 120 by default) for the process to end;
# its exit status.
wait_end() { # pid what [seconds]
  local limit=$((SECONDS + ${3:-120}))
  while kill -0 "$1" 2>/dev/null; do
    ((SECONDS > limit)) && fail "$2 did not end"
    sleep 0.2
  done
  wait "$1"
}

# SIGTERM, then the exit status within 60 s; fails when it hangs.
end_by_term() { # pid what
  kill -TERM "$1"
  wait_end "$1" "$2 (sent SIGTERM 60 s before)" 60
}

# Kills what still runs (the road's clean-up).
kill_left() { # pid...
  local pid
  for pid in "$@"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
}

# The tail of the road's outputs and logs for a failure's message (never
# a line with the starter password).
show_tails() { # file...
  local file
  for file in "$@"; do
    [[ -f "$file" ]] && { echo "--- ${file#"$tmp"/}"; grep -v "password" "$file" | tail -30; }
  done
}
