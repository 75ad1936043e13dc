#!/usr/bin/env bash
# Builds the demo and opens it on this desktop: the fixture web application on the demo's own
# origin (https://localhost with a high port, its certificate made here) serving a page with one
# button per command, and the program's demo build on that page with the fake local runner (the
# runner commands work on one demo workspace).
# It also offers an update: a release server of its own serves a signed release of the version
# after the build's (identity.env; keys made here with minisign), the page downloads and installs
# it with stand-ins for pkexec and apt-get (tests/fixtures/bin) around the test builds' install
# helper, and the program restarts as the installed release.
# The program runs with HOME and XDG folders of its own (so it never registers itself as this
# user's quarn-staging handler), a private session bus with a stand-in notification service on
# it (each notification a small window with its buttons), and a stand-in for the desktop's opener
# that completes the sign-in round trip. The private bus has a tray host of the suite's own: a
# small window "Quarn demo tray" with the tray icon's tooltip and its menu as buttons (the tooltip
# is also printed here as "demo: tray: ..." whenever it changes). Closing the main window only
# minimizes it while that tray shows the icon ("Open Quarn Staging" brings it back); without the
# tray window, closing the main window quits. The demo ends when the program does ("Quit Quarn
# Staging" in the tray window), or on Ctrl-C; nothing of it is left behind. The terminal shows
# the demo's own lines; the bus's and the programs' messages go to demo.log in its temp folder.
# --no-build runs what was built last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARN_BUILD_DIR:-$root/build}
if [[ ${1:-} != --no-build ]]; then
  "$root/scripts/install-deps.sh" "$root/scripts/packages.txt" "$root/scripts/test-packages.txt"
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
# The names and versions of the build: the demo's release is the version after the program's.
[[ -f $build/identity.env ]] || { echo "demo: no identity.env in $build: run scripts/build.sh first" >&2; exit 1; }
. "$build/identity.env"

world=$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo.XXXXXX")
server=
release_server=
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  [[ -z $release_server ]] || kill "$release_server" 2>/dev/null || true
  rm -rf "$world"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir "$world/home" "$world/config" "$world/data" "$world/cache"
# The demo page's workspace: its runner answers its status only through its daemon, as a real
# one does, so connecting starts the daemon and the status comes over its control channel.
key=$(printf %s "$origin" | sed 's/[^A-Za-z0-9.-]/_/g')
demo_workspace="$world/data/$QUARN_APP_IDENTIFIER/local-execution/$key/5d0c9a4e-7b21-4f3a-9c1e-2a6b8d4f0e17"
mkdir -p "$demo_workspace"
printf '%s\n' '{"status":{"exitCode":1,"stderr":"no daemon answers"}}' >"$demo_workspace/fake-runner.json"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$world/key.pem" -out "$world/cert.pem" 2>/dev/null
node "$root/tests/fixtures/webapp/server.js" --demo --cert "$world/cert.pem" --key "$world/key.pem" \
  --port "$port" >"$world/webapp.out" 2>"$world/webapp.err" &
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

# The update: the program runs from a folder of the demo's own, which the release replaces.
installed=$world/installed
mkdir -p "$installed" "$world/served" "$world/install-log" "$world/package/DEBIAN" "$world/package/installed"
cp "$program" "$installed/"
# The program opens its library from lib/quarn-staging beside its folder, as from the build tree's.
mkdir -p "$world/lib/quarn-staging"
ln -s "$build/lib/quarn-staging/libquarn-staging-demo.so" "$world/lib/quarn-staging/"
cp -a "$demo/local-runner" "$installed/"
minisign -G -W -p "$world/release.pub" -s "$world/release.key" >/dev/null
python3 -u "$root/tests/fixtures/updates/release_server.py" --root "$world/served" --cert "$world/cert.pem" \
  --key "$world/key.pem" </dev/null >"$world/release.out" 2>"$world/release.err" &
release_server=$!
for ((i = 0; i < 300; i++)); do
  grep -qs '^listening' "$world/release.out" && break
  kill -0 "$release_server" 2>/dev/null || { cat "$world/release.err" >&2; exit 1; }
  sleep 0.1
done
release_port=$(sed -n 's/^listening //p' "$world/release.out")
[[ -n $release_port ]] || { echo "demo: the release server did not answer" >&2; exit 1; }
release_url=https://127.0.0.1:$release_port
sed -e "s|@WEBAPP_PORT@|$port|" -e "s|@INSTALLED_MANIFEST@|$release_url/installed.json|" -e "s|@PROGRAM@|$program|" \
  -e "s|@VERSION@|$QUARN_NEXT_VERSION|" \
  "$root/tests/fixtures/demo/release/quarn-staging-demo" >"$world/package/installed/quarn-staging-demo"
chmod 755 "$world/package/installed/quarn-staging-demo"
printf '%s\n' "Package: $QUARN_DEBIAN_PACKAGE_NAME" "Version: $QUARN_NEXT_VERSION" "Architecture: all" \
  "Maintainer: Quarn demo <demo@quarn.invalid>" "Description: the demo's stand-in release" \
  >"$world/package/DEBIAN/control"
dpkg-deb --root-owner-group --build "$world/package" "$world/served/quarn.deb" >/dev/null
minisign -S -s "$world/release.key" -m "$world/served/quarn.deb" -t "quarn-staging-demo $QUARN_NEXT_VERSION" >/dev/null
# Offered to the release this machine is (its os-release's ID and VERSION_ID).
platform=$(. /etc/os-release && echo "linux-x86_64-${ID:-linux}-$VERSION_ID")
release_manifest() {
  python3 -c 'import json, sys
print(json.dumps({"version": sys.argv[1], "notes": "The demo release", "pub_date": "2026-12-01T10:00:00Z",
                  "platforms": {sys.argv[4]: {"url": sys.argv[2], "signature": open(sys.argv[3]).read()}}}))' \
    "$1" "$release_url/quarn.deb" "$world/served/quarn.deb.minisig" "$platform"
}
release_manifest "$QUARN_NEXT_VERSION" >"$world/served/latest.json"
release_manifest "$QUARN_VERSION" >"$world/served/installed.json"
pubkey=$(base64 -w0 "$world/release.pub")

echo "demo: web application on $origin; the demo build opens on $origin/desktop."
echo "demo: quit from the \"Quarn demo tray\" window, or press Ctrl-C; messages go to $world/demo.log."

# The display stays reachable once HOME moves.
xauthority=${XAUTHORITY:-$HOME/.Xauthority}
[[ -e $xauthority ]] || xauthority=
env -u QUARN_DESKTOP_URL ${xauthority:+XAUTHORITY="$xauthority"} \
  HOME="$world/home" XDG_CONFIG_HOME="$world/config" XDG_DATA_HOME="$world/data" XDG_CACHE_HOME="$world/cache" \
  PATH="$root/tests/fixtures/demo/bin:$root/tests/fixtures/bin:$PATH" NO_AT_BRIDGE=1 \
  QUARN_TEST_CA_FILE="$world/cert.pem" QUARN_DEMO_ORIGIN="$origin" QUARN_DEMO_PROGRAM="$program" \
  QUARN_TEST_UPDATE_ENDPOINT="$release_url/latest.json" QUARN_TEST_UPDATE_PUBKEY="$pubkey" \
  QUARN_TEST_INSTALLER_DIR="$root/tests/fixtures/bin" FAKE_INSTALL_LOG="$world/install-log" FAKE_APT_ROOT="$world" \
  DEMO_WORLD="$world" DEMO_LOG="$world/demo.log" dbus-run-session -- bash -c '
    # Only the lines of the demo itself reach the terminal (descriptors 3 and 4); the bus, the services it
    # starts and the programs write to the log.
    watcher=$1 program=$2 notifications=$3
    "$watcher" serve --window >"$DEMO_WORLD/tray.out" 3>&- 4>&- &
    host=$!
    for ((i = 0; i < 100; i++)); do grep -qs "^ready" "$DEMO_WORLD/tray.out" && break; sleep 0.1; done
    # The tray window says what it shows; its item is that of the running program, also after a restart.
    tail -n +1 -F --pid="$host" "$DEMO_WORLD/tray.out" 2>/dev/null 4>&- | sed -un "s/^tray: /demo: tray: /p" >&3 &
    follow=$!
    status=0
    "$notifications" --popup 3>&- 4>&- &
    popups=$!
    "$program" 3>&- 4>&- || status=$?
    kill "$host" "$popups" 2>/dev/null || true
    wait "$follow" 2>/dev/null || true
    if ((status != 0)); then
      { echo "demo: the program ended with status $status; the last of its messages:"; tail -n 20 "$DEMO_LOG"; } >&4
    fi
    exit $status' demo-tray "$watcher" "$installed/quarn-staging-demo" "$demo/notification-service" \
  3>&1 4>&2 >>"$world/demo.log" 2>&1
