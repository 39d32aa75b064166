#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Velmora, and runs the client against the local reference server
# with a demo account and folder. Stop with Ctrl-C; the demo's files stay in $VELMORA_DEMO_DIR.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ "${VELMORA_SKIP_INSTALL:-}" != 1 ]]; then
    bash tools/install-deps.sh
fi
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target velmora velmora-server

demo=${VELMORA_DEMO_DIR:-$HOME/velmora-demo}
folder="$demo/Velmora"
mkdir -p "$folder" "$demo/server" "$demo/config/velmora"
chmod 700 "$demo/config" "$demo/config/velmora"
# The demo account, stored as the preferences page would store it.
settings="$demo/config/velmora/velmora.ini"
printf '[VelMora]\nUsername=demo\nPassword=demo\nDirectory=%s\n' "$folder" >"$settings"
chmod 600 "$settings"

server_out="$demo/server.out"
build/demo/tools/velmora-server --listen 127.0.0.1:0 --data "$demo/server" --account demo:demo \
    >"$server_out" 2>"$demo/server.log" &
server_pid=$!
client_pid=
cleanup() {
    [[ -n "$client_pid" ]] && kill "$client_pid" 2>/dev/null || true
    kill "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

port=
for _ in $(seq 100); do
    port=$(head -n 1 "$server_out" 2>/dev/null || true)
    [[ -n "$port" ]] && break
    sleep 0.1
done
[[ -n "$port" ]] || { echo "velmora-server did not start; see $demo/server.log" >&2; exit 1; }

# Without a desktop session there is no browser to open pages in: print them instead.
opener=${VELMORA_OPENER:-}
if [[ -z "$opener" && -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    opener="$root/tools/print-opener.sh"
fi

cat <<MSG

Velmora demo
  synchronisation server  127.0.0.1:$port (account "demo", password "demo")
  your folder             $folder
  the server's copy       $demo/server/demo
  settings                $settings
Drop files into your folder; within ten seconds they appear in the server's copy, and files placed in
the server's copy appear in your folder. The client prints the address of its status and preferences
pages below; the tray icon's menu opens them too. Ctrl-C stops the demo.

MSG

(cd "$root/templates" &&
    XDG_CONFIG_HOME="$demo/config" VELMORA_SERVER="127.0.0.1:$port" VELMORA_OPENER="$opener" \
        exec "$root/build/demo/velmora") &
client_pid=$!
wait "$client_pid"
