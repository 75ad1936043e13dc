#!/usr/bin/env sh
# Runs a test program on an X server of its own with a window manager, for what only a window
# manager does (minimizing, focus between windows). Gives up after 20 s without one.
set -eu
exec xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  tries=0
  until xdotool get_num_desktops >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then echo "no window manager came up" >&2; kill "$wm"; exit 1; fi
    sleep 0.1
  done
  rc=0
  "$@" || rc=$?
  kill "$wm" 2>/dev/null || true
  exit "$rc"
' sh "$@"
