#!/usr/bin/env bash
# Across a link shaped to 2 Mbit/s (less than the 1080p stream's 5.2 Mbit/s and its 0.7 Mbit/s
# of sound), the camera lowers its video bit rate to what the path delivers: the receiver's
# recording decodes without an error, its pictures stay fresh (frame age p95 over the last
# second, from the receiver's status line) and keep coming, and the camera logged the cut.
#   slow-link-stays-live.sh VISTRELO VISTRELO_TV
# Exit 77 (skipped) where network namespaces cannot be made.
set -euo pipefail
vistrelo=$1
vistrelo_tv=$2
source "$(dirname "$0")/rig-test.sh"
seconds=20
max_age_ms=600
rig_test_begin sl --rate 2mbit
rig_start_camera "$vistrelo"
rig_wait_for_port

"$here/netrig" run "$rig" tv timeout 90 "$vistrelo_tv" record \
    "$("$here/netrig" addr "$rig" cam):$port" -o "$work/clip.mkv" --seconds "$seconds" \
    >"$work/record.log" 2>&1 || { cat "$work/record.log"; exit 1; }
status=$(grep '^status:' "$work/record.log" || true)
echo "$status"
grep -E 'Link: (video bit rate|the queue|the receiver)' "$work/camera.log" | head -20 || true

failed=0
# The camera cut its bit rate: "Link: video bit rate FROM -> TO: ..." with TO below FROM.
if ! grep -oE 'Link: video bit rate [0-9]+ -> [0-9]+' "$work/camera.log" |
        awk '{ if ($6 < $4) found = 1 } END { exit !found }'; then
    echo "the camera never lowered its bit rate"
    failed=1
fi
# Fresh pictures at the end: the last second's p95 age.
p95=$(sed -n 's/.*age p50 [0-9]* ms p95 \([0-9]*\) ms.*/\1/p' <<<"$status")
if [[ -z "$p95" || "$p95" -gt "$max_age_ms" ]]; then
    echo "frame age p95 at the end: ${p95:-none} ms (at most $max_age_ms)"
    failed=1
fi
# The recording decodes cleanly and holds most of the pictures.
# The check is on decoding: the null output keeps the file's millisecond times, so that capture
# times a few milliseconds uneven do not meet on its default grid of 1/30 s.
ffmpeg -v error -i "$work/clip.mkv" -enc_time_base 1:1000 -f null - >"$work/decode.log" 2>&1 ||
    true
errors=$(wc -l <"$work/decode.log")
head -5 "$work/decode.log"
frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
    -of csv=p=0 "$work/clip.mkv")
echo "recorded $frames frames in $seconds s across 2 Mbit/s, $errors decoder error lines"
if [[ "$errors" -ne 0 || "$frames" -lt $((seconds * 20)) ]]; then failed=1; fi
exit "$failed"
