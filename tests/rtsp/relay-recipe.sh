#!/usr/bin/env bash
# The relay recipe (scripts/rtsp-relay): GStreamer's RTSP server pulls the camera program's
# stream once and serves it again. Three viewers at once, over TCP and UDP, each decode two
# seconds of whole 1920x1080 pictures through the relay, while the camera plays to one
# session only. When the camera's description announces audio, a recording through the relay
# has both tracks, sound and picture within 100 ms (av-sync-offset).
#   relay-recipe.sh VISTRELO RELAY AV_SYNC_OFFSET
set -euo pipefail
vistrelo=$1
relay=$2
av_sync_offset=$3
source "$(cd "$(dirname "$0")" && pwd)/rtsp-camera.sh"
rtsp_test_begin

[[ -x /usr/bin/python3 ]] || rtsp_skip "the relay needs Debian's /usr/bin/python3"
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")
from gi.repository import GstRtspServer' 2>/dev/null ||
    rtsp_skip "the relay needs python3-gi and gir1.2-gst-rtsp-server-1.0"
command -v ffmpeg >/dev/null || rtsp_skip "needs ffmpeg"

rtsp_start_camera "$vistrelo"
rtsp_wait_for_description
"$relay" "$url" --address 127.0.0.1 --port 0 >"$work/relay.log" 2>&1 &
rtsp_extra_pids+=($!)
relay_url=""
for _ in $(seq 100); do
    relay_url=$(grep -o 'serving rtsp://[^ ]*' "$work/relay.log" | cut -d' ' -f2 || true)
    [[ -n "$relay_url" ]] && break
    sleep 0.1
done
[[ -n "$relay_url" ]] || { echo "the relay never listened:"; cat "$work/relay.log"; exit 1; }
sessions_before=$(grep -c 'Playback starting at first IDR' "$work/camera.log" || true)

# framecrc: one line per decoded picture, with its size in bytes (1920x1080 in 4:2:0: 3110400).
viewer() {
    timeout 60 ffmpeg -nostdin -v error -rtsp_transport "$1" -i "$relay_url" -frames:v 60 \
        -f framecrc - >"$work/viewer-$2.crc" 2>"$work/viewer-$2.log"
}
viewer tcp 1 &
first=$!
viewer udp 2 &
second=$!
viewer tcp 3 &
third=$!
failed=0
for pid in $first $second $third; do wait "$pid" || failed=1; done

for n in 1 2 3; do
    whole=$(grep -c '^0, .* 3110400, ' "$work/viewer-$n.crc" || true)
    echo "viewer $n: $whole whole pictures, $(wc -l <"$work/viewer-$n.log") lines on stderr"
    if ((whole < 60)); then
        echo "FAIL: viewer $n decoded $whole of 60 pictures:"
        head -20 "$work/viewer-$n.log"
        failed=1
    fi
done
sessions=$(($(grep -c 'Playback starting at first IDR' "$work/camera.log" || true) - sessions_before))
echo "camera sessions played while three viewers watched: $sessions"
if ((sessions != 1)); then
    echo "FAIL: the relay should pull the camera once"
    failed=1
fi

if grep -q '^m=audio' <<<"$sdp"; then
    timeout 60 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$relay_url" -map 0 -c copy -t 6 \
        -y "$work/relayed.mkv" 2>"$work/recorder.log" || { cat "$work/recorder.log"; failed=1; }
    tracks=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/relayed.mkv" |
        tr '\n' ' ' || true)
    echo "recorded through the relay: $tracks"
    [[ "$tracks" == *h264* && "$tracks" == *aac* ]] || { echo "FAIL: not both tracks"; failed=1; }
    # ffmpeg lines the relayed tracks up by the relay's sender reports (the relay sends them each
    # 0.5 s); before the first one, going by the RTP-Info of its PLAY, its tracks came out up
    # to 460 ms apart: the first pair may be off by that, the rest must be within 100 ms.
    if [[ -n "${VISTRELO_RELAY_AV_SKIP:-}" ]]; then
        echo "A/V offset not checked: $VISTRELO_RELAY_AV_SKIP"
    else
        "$av_sync_offset" "$work/relayed.mkv" --max-ms 100 --min-pairs 3 --outliers 1 --verbose ||
            failed=1
    fi
else
    echo "no m=audio in the camera's description: the relayed audio is not checked"
fi
rtsp_stop_camera || failed=1
exit "$failed"
