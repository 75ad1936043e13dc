#!/usr/bin/env sh
# Runs a test program on an X server of its own with a window manager, for what only a window
# manager does (minimizing, focus between windows). Gives up after 20 s without server or manager.
#
# The display number is ours to pick, from 200 up: the end-to-end cases' servers take the lowest
# free numbers from inside network namespaces of their own, where their abstract sockets are out of
# our sight, so a server of ours that let the search find its number could share one with theirs
# and come up with only some of its listeners, unreachable. A number that is taken makes the
# server exit, and the next one is tried.
set -eu
dir=$(mktemp -d)
xvfb=
wm=
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
number=$((200 + $$ % 800))
tries=0
while :; do
  : >"$dir/display"
  Xvfb ":$number" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/x.log" 2>&1 &
  xvfb=$!
  while [ ! -s "$dir/display" ] && kill -0 "$xvfb" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then echo "no X server came up" >&2; cat "$dir/x.log" >&2; exit 1; fi
    sleep 0.1
  done
  [ -s "$dir/display" ] && break
  wait "$xvfb" 2>/dev/null || true
  number=$((200 + (number - 199) % 800))
done
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
# The window manager keeps its log and settings in this run's own folder, not the user's.
mkdir "$dir/home"
HOME="$dir/home" XDG_CACHE_HOME="$dir/home/.cache" XDG_CONFIG_HOME="$dir/home/.config" \
  XDG_DATA_HOME="$dir/home/.local/share" openbox --sm-disable >"$dir/wm.log" 2>&1 &
wm=$!
tries=0
until xdotool get_num_desktops >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    state=running
    kill -0 "$wm" 2>/dev/null || state=gone
    echo "no window manager came up on $DISPLAY (openbox $state); it said:" >&2
    cat "$dir/wm.log" "$dir/x.log" >&2
    kill -0 "$xvfb" 2>/dev/null && echo "its X server is still running" >&2 || echo "its X server is gone" >&2
    ls -la "/tmp/.X11-unix/X${DISPLAY#:}" "/tmp/.X${DISPLAY#:}-lock" >&2 || true
    exit 1
  fi
  sleep 0.1
done
rc=0
"$@" || rc=$?
exit "$rc"
