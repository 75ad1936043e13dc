#!/usr/bin/env sh
# Runs a test program on an X server of its own with a window manager, for what only a window
# manager does (minimizing, focus between windows). The server picks a free display itself, so
# tests running side by side never race for one. Gives up after 20 s without server or manager.
set -eu
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/x.log" 2>&1 &
xvfb=$!
wm=
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
tries=0
until [ -s "$dir/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then echo "no X server came up" >&2; exit 1; fi
  sleep 0.1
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
    exit 1
  fi
  sleep 0.1
done
rc=0
"$@" || rc=$?
exit "$rc"
