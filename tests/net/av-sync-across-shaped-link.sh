#!/usr/bin/env bash
# A recording made on another host, across a link shaped to 3 Mbit/s, keeps sound and picture
# together: the synthetic camera's flashes and the microphone's clicks stay within 100 ms.
#   av-sync-across-shaped-link.sh VISTRELO VISTRELO_TV AV_SYNC_OFFSET
# Exit 77 (skipped) where network namespaces cannot be made.
set -euo pipefail
vistrelo=$1
vistrelo_tv=$2
measure=$3
here=$(cd "$(dirname "$0")" && pwd)
rig="ns$(( $$ % 100000 ))"
if ! reason=$("$here/netrig" check); then
    echo "skipped: $reason"
    exit 77
fi
work=$(mktemp -d)
cleanup() { "$here/netrig" down "$rig"; rm -rf "$work"; }
trap cleanup EXIT
"$here/netrig" up "$rig" --rate 3mbit
mkdir -p "$work/home"
"$here/netrig" run "$rig" cam env HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
    XDG_DATA_HOME="$work/home/data" "$vistrelo" --headless >"$work/camera.log" 2>&1 &
port=""
for _ in $(seq 100); do
    port=$(grep -o 'listening on port [0-9]*' "$work/camera.log" | grep -o '[0-9]*$' || true)
    [[ -n "$port" ]] && break
    sleep 0.1
done
[[ -n "$port" ]] || { echo "the camera never listened:"; cat "$work/camera.log"; exit 1; }

"$here/netrig" run "$rig" tv timeout 90 "$vistrelo_tv" record \
    "$("$here/netrig" addr "$rig" cam):$port" -o "$work/clip.mkv" --seconds 15 \
    >"$work/record.log" 2>&1 || { cat "$work/record.log"; exit 1; }
grep '^status:' "$work/record.log" || true
# One flash may come out off its click where the sender dropped video around it; the rest must
# stay within 100 ms (a sender that shifted the sound would move them all).
"$measure" "$work/clip.mkv" --max-ms 100 --min-pairs 8 --outliers 1 --verbose ||
    { grep -iE 'queued|caught up|drop|bit ?rate' "$work/camera.log" | tail -20; exit 1; }
