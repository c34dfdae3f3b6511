#!/usr/bin/env bash
# A recording made on another host, across a link shaped to 3 Mbit/s, keeps sound and picture
# together: the synthetic camera's flashes and the microphone's clicks stay within 100 ms.
#   av-sync-across-shaped-link.sh VISTRELO VISTRELO_TV AV_SYNC_OFFSET
# Exit 77 (skipped) where network namespaces cannot be made.
set -euo pipefail
vistrelo=$1
vistrelo_tv=$2
measure=$3
source "$(dirname "$0")/rig-test.sh"
rig_test_begin ns --rate 3mbit
rig_start_camera "$vistrelo"
rig_wait_for_port

"$here/netrig" run "$rig" tv timeout 90 "$vistrelo_tv" record \
    "$("$here/netrig" addr "$rig" cam):$port" -o "$work/clip.mkv" --seconds 15 \
    >"$work/record.log" 2>&1 || { cat "$work/record.log"; exit 1; }
grep '^status:' "$work/record.log" || true
# One flash may come out off its click where the sender dropped video around it; the rest must
# stay within 100 ms (a sender that shifted the sound would move them all).
"$measure" "$work/clip.mkv" --max-ms 100 --min-pairs 8 --outliers 1 --verbose ||
    { grep -iE 'queued|caught up|drop|bit ?rate' "$work/camera.log" | tail -20; exit 1; }
