#!/usr/bin/env bash
# A receiver on one host finds the camera on another by DNS-SD over the link (each host with its
# own avahi-daemon), connects to it by name and records a stream that decodes.
#   discovery-across-hosts.sh VISTRELO VISTRELO_TV
# Exit 77 (skipped) where network namespaces cannot be made.
set -euo pipefail
vistrelo=$1
vistrelo_tv=$2
source "$(dirname "$0")/rig-test.sh"
rig_test_begin nd --mdns --rate 20mbit
rig_start_camera "$vistrelo"

name="$rig-cam"
found=""
for _ in $(seq 60); do
    if "$here/netrig" run "$rig" tv "$vistrelo_tv" list --timeout 2 >"$work/list.txt" 2>&1 &&
        grep -q "^$name " "$work/list.txt"; then
        found=yes
        break
    fi
    sleep 0.5
done
if [[ -z "$found" ]]; then
    echo "the receiver host never listed $name:"; cat "$work/list.txt"; cat "$work/camera.log"
    exit 1
fi
grep "^$name " "$work/list.txt"
grep -q "$("$here/netrig" addr "$rig" cam)" "$work/list.txt" ||
    { echo "listed without the camera host's address"; exit 1; }

"$here/netrig" run "$rig" tv timeout 60 "$vistrelo_tv" record "$name" -o "$work/clip.mkv" \
    --seconds 3 >"$work/record.log" 2>&1 || { cat "$work/record.log"; exit 1; }
frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
    -of csv=p=0 "$work/clip.mkv")
# The null output would put frames on a 1/30 s grid, where capture times a few ms uneven
# collide ("non monotonically increasing dts"), which is not a decoding error.
ffmpeg -v error -i "$work/clip.mkv" -map 0:v -enc_time_base 1:1000 -f null - >"$work/decode.log" 2>&1 || true
errors=$(wc -l <"$work/decode.log")
head -5 "$work/decode.log"
echo "recorded $frames frames across the link, $errors decoder error lines"
[[ "$frames" -ge 30 && "$errors" -eq 0 ]]
