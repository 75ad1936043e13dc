#!/usr/bin/env bash
# Builds the demo and opens it on this desktop: the fixture web application on the demo's own
# origin (https://localhost with a high port, its certificate made here) serving a page with one
# button per command, and the program's demo build on that page with the fake local runner (the
# runner commands work on one demo workspace).
# The program runs with HOME and XDG folders of its own (so it never registers itself as this
# user's quarn-staging handler), a private session bus, and a stand-in for the desktop's opener
# that completes the sign-in round trip. The private bus has a tray host of the suite's own (a
# StatusNotifierWatcher); it draws nothing, so the tray's tooltip and status line are printed
# here as "demo: tray: ..." whenever they change. Closing the window only minimizes it while the
# tray icon exists; the demo ends when the program does, or on Ctrl-C; nothing of it is left
# behind. --no-build runs what was built last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
if [[ ${1:-} != --no-build ]]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DQUARN_WERROR=${QUARN_WERROR:-ON} >/dev/null
  cmake --build "$build" --target quarn-staging-demo tray-watcher -j "$(nproc)"
fi
watcher=$build/tests/fixtures/tray/tray-watcher
[[ -x $watcher ]] || { echo "demo: no tray watcher at $watcher" >&2; exit 1; }
demo=$build/demo
program=$demo/quarn-staging-demo
[[ -x $program ]] || { echo "demo: no demo build at $program" >&2; exit 1; }
origin=$(<"$demo/origin")
port=${origin##*:}

world=$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo.XXXXXX")
server=
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  rm -rf "$world"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$world/home" "$world/config" "$world/data" "$world/cache"
# The demo page's workspace: its runner answers its status only through its daemon, as a real
# one does, so connecting starts the daemon and the status comes over its control channel.
key=$(printf %s "$origin" | sed 's/[^A-Za-z0-9.-]/_/g')
demo_workspace="$world/data/app.quarn.desktop.staging/local-execution/$key/5d0c9a4e-7b21-4f3a-9c1e-2a6b8d4f0e17"
mkdir -p "$demo_workspace"
printf '%s\n' '{"status":{"exitCode":1,"stderr":"no daemon answers"}}' >"$demo_workspace/fake-runner.json"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$world/key.pem" -out "$world/cert.pem" 2>/dev/null
node "$root/tests/fixtures/webapp/server.js" --demo --cert "$world/cert.pem" --key "$world/key.pem" \
  --host 127.0.0.1 --port "$port" >"$world/webapp.out" 2>"$world/webapp.err" &
server=$!
for ((i = 0; i < 300; i++)); do
  grep -qs '^listening' "$world/webapp.out" && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "demo: the web application did not start (is another demo using port $port?):" >&2
    cat "$world/webapp.err" >&2
    exit 1
  fi
  sleep 0.1
done
grep -qs '^listening' "$world/webapp.out" || { echo "demo: the web application did not answer" >&2; exit 1; }
echo "demo: web application on $origin; the demo build opens on $origin/desktop. Ctrl-C ends it."

# The display stays reachable once HOME moves.
xauthority=${XAUTHORITY:-$HOME/.Xauthority}
[[ -e $xauthority ]] || xauthority=
env -u QUARN_DESKTOP_URL ${xauthority:+XAUTHORITY="$xauthority"} \
  HOME="$world/home" XDG_CONFIG_HOME="$world/config" XDG_DATA_HOME="$world/data" XDG_CACHE_HOME="$world/cache" \
  PATH="$root/tests/fixtures/demo/bin:$PATH" NO_AT_BRIDGE=1 \
  QUARN_TEST_CA_FILE="$world/cert.pem" QUARN_DEMO_ORIGIN="$origin" QUARN_DEMO_PROGRAM="$program" \
  DEMO_WORLD="$world" dbus-run-session -- bash -c '
    watcher=$1 program=$2
    "$watcher" serve >"$DEMO_WORLD/tray.out" 2>&1 &
    host=$!
    for ((i = 0; i < 100; i++)); do grep -qs "^ready" "$DEMO_WORLD/tray.out" && break; sleep 0.1; done
    # What a tray would show: its tooltip, which carries the status line.
    (
      last=
      while kill -0 "$host" 2>/dev/null; do
        now=$("$watcher" item 2>/dev/null | sed -n "s/.*\"Title\":\"\([^\"]*\)\".*/\1/p")
        if [[ -n $now && $now != "$last" ]]; then echo "demo: tray: $now"; last=$now; fi
        sleep 1
      done
    ) &
    follow=$!
    status=0
    "$program" || status=$?
    kill "$follow" "$host" 2>/dev/null || true
    exit $status' demo-tray "$watcher" "$program"
