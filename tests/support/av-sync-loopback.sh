#!/usr/bin/env bash
# A recording of the camera program made by the receiver over 127.0.0.1 keeps sound and picture
# together: the synthetic camera's flashes and the microphone's clicks are within 100 ms. The
# same recording with its sound moved 200 ms later measures so, which shows the measure sees an
# offset when there is one.
#   av-sync-loopback.sh VISTRELO VISTRELO_TV
set -euo pipefail
vistrelo=$1
vistrelo_tv=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
camera=""
cleanup() { [[ -n "$camera" ]] && kill "$camera" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    "$vistrelo" --headless >"$work/camera.log" 2>&1 &
camera=$!
port=""
for _ in $(seq 100); do
    port=$(grep -o 'listening on port [0-9]*' "$work/camera.log" | grep -o '[0-9]*$' || true)
    [[ -n "$port" ]] && break
    sleep 0.1
done
[[ -n "$port" ]] || { echo "the camera never listened:"; cat "$work/camera.log"; exit 1; }

timeout 60 "$vistrelo_tv" record "127.0.0.1:$port" -o "$work/clip.mkv" --seconds 6 \
    >"$work/record.log" 2>&1 || { cat "$work/record.log"; exit 1; }
"$here/av-sync-offset" "$work/clip.mkv" --max-ms 100 --min-pairs 5 --verbose

ffmpeg -nostdin -v error -i "$work/clip.mkv" -itsoffset 0.2 -i "$work/clip.mkv" -map 0:v -map 1:a \
    -c copy "$work/shifted.mkv"
shifted=$("$here/av-sync-offset" "$work/shifted.mkv" --min-pairs 5)
echo "moved 200 ms: $shifted"
mean=$(sed -n 's/.* mean \([-+0-9.]*\) ms.*/\1/p' <<<"$shifted")
awk -v m="$mean" -v base="$("$here/av-sync-offset" "$work/clip.mkv" |
    sed -n 's/.* mean \([-+0-9.]*\) ms.*/\1/p')" 'BEGIN { d = m - base - 200; exit !(d < 5 && d > -5) }' ||
    { echo "the measure missed a 200 ms offset"; exit 1; }
