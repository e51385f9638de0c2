#!/usr/bin/env bash
# The test desktop from the shell.
#
#   testing/desktop.sh up [--sway] [--sway-fixture] [--no-fixture] [--session x11|wayland]
#       starts Xvfb + openbox, a session bus, AT-SPI and the GTK fixture
#       application (and headless sway when asked) in the background and prints
#       the "export" lines of its variables (also kept in $state/env).
#   testing/desktop.sh env      prints those lines again: eval "$(testing/desktop.sh env)"
#   testing/desktop.sh down     stops everything "up" started
#   testing/desktop.sh run [OPTIONS] -- COMMAND...
#       starts a desktop, runs COMMAND in it and stops it again.
#
# The kiv_desktop tool comes from $KIV_DESKTOP_BIN, else from PATH, else from
# the build folders next to the repository. The state folder is
# $KIV_DESKTOP_STATE (default /tmp/kiv-desktop-state-$UID).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state=${KIV_DESKTOP_STATE:-/tmp/kiv-desktop-state-$(id -u)}

find_tool() {
  if [ -n "${KIV_DESKTOP_BIN:-}" ]; then echo "$KIV_DESKTOP_BIN"; return; fi
  if command -v kiv_desktop >/dev/null 2>&1; then command -v kiv_desktop; return; fi
  local candidate
  for candidate in "$here"/../build/testing/kiv_desktop "$here"/../../build*/testing/kiv_desktop; do
    if [ -x "$candidate" ]; then echo "$candidate"; return; fi
  done
  echo "desktop.sh: kiv_desktop not found; build the target kiv_desktop or set KIV_DESKTOP_BIN" >&2
  exit 1
}

# Running means the holder process exists and is not a zombie.
holder_running() {
  local pid=$1 st
  [ -r "/proc/$pid/stat" ] || return 1
  st=$(sed 's/.*) //' "/proc/$pid/stat" | cut -d' ' -f1)
  [ "$st" != "Z" ] && [ "$st" != "X" ]
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  up)
    if [ -f "$state/pid" ] && holder_running "$(cat "$state/pid")"; then
      echo "desktop.sh: already up (pid $(cat "$state/pid")); run 'down' first" >&2
      exit 1
    fi
    tool=$(find_tool)
    rm -rf "$state"
    mkdir -p -m 0700 "$state"
    mkfifo "$state/ready"
    setsid "$tool" serve "$@" --env-file "$state/env" --ready-fifo "$state/ready" \
      </dev/null >"$state/serve.log" 2>&1 &
    echo $! >"$state/pid"
    # The tool writes one word when it is ready or has failed; if it dies
    # first, the fifo's end of file ends the read.
    status=$(cat "$state/ready" || true)
    if [ "$status" != "ready" ]; then
      echo "desktop.sh: the desktop did not start:" >&2
      cat "$state/serve.log" >&2
      exit 1
    fi
    cat "$state/env"
    ;;
  env)
    cat "$state/env"
    ;;
  down)
    [ -f "$state/pid" ] || { echo "desktop.sh: not up" >&2; exit 0; }
    pid=$(cat "$state/pid")
    if holder_running "$pid"; then
      kill -TERM "$pid"
      for _ in $(seq 1 300); do
        holder_running "$pid" || break
        sleep 0.05
      done
      if holder_running "$pid"; then
        echo "desktop.sh: holder $pid did not stop; killing it" >&2
        kill -KILL "$pid" || true
      fi
    fi
    rm -rf "$state"
    ;;
  run)
    exec "$(find_tool)" run "$@"
    ;;
  *)
    sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
