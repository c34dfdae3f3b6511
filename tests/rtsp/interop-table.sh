#!/usr/bin/env bash
# One row of the players' table: a real player records the camera program's RTSP stream to
# Matroska without re-encoding, and the recording must hold up:
#   - it decodes with no error line (ffmpeg -v error ... -f null -, at the file's time base);
#   - it has an H.264 video track with most of the frames the recording's length should hold;
#   - when the camera's description announces an audio track (m=audio), it has that track as
#     AAC too, and the synthetic camera's flashes and the microphone's clicks are within 100 ms
#     (av-sync-offset). Without m=audio in the description the audio checks do not run, and the
#     output says so.
#
#   interop-table.sh PLAYER VISTRELO AV_SYNC_OFFSET [SECONDS [JOIN_AFTER]]
#     PLAYER: ffmpeg-udp, ffmpeg-tcp, gst-udp, gst-tcp or vlc-tcp
#     JOIN_AFTER: seconds the camera serves before the player starts (default 0)
# Exit 77 (skipped) when the player is not installed or cannot open RTSP; VISTRELO_INTEROP_PENDING
# set to a reason skips too (a row whose server side is not there yet).
set -euo pipefail
player=$1
vistrelo=$2
av_sync_offset=$3
seconds=${4:-10}
join_after=${5:-0}
source "$(cd "$(dirname "$0")" && pwd)/rtsp-camera.sh"
rtsp_test_begin

need() { command -v "$1" >/dev/null || rtsp_skip "$player needs $1"; }
need ffmpeg
need ffprobe

# VLC will not run as root; as root it runs as nobody, writing into a directory nobody may use.
vlc_as_user=(env HOME="$work/vlc")
if ((EUID == 0)); then vlc_as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${vlc_as_user[@]}"); fi

case "$player" in
ffmpeg-udp | ffmpeg-tcp) ;;
gst-udp | gst-tcp)
    need gst-launch-1.0
    for element in rtspsrc rtph264depay h264parse matroskamux; do
        gst-inspect-1.0 "$element" >/dev/null 2>&1 || rtsp_skip "$player needs GStreamer's $element"
    done
    ;;
vlc-tcp)
    need cvlc
    chmod a+x "$work"
    mkdir -p "$work/vlc"
    chmod 777 "$work/vlc"
    # Debian builds VLC without live555 (--disable-live555): its one RTSP access left is SAT>IP,
    # which carries MPEG-TS only, so such a VLC cannot open an H.264 RTSP stream at all.
    if ! "${vlc_as_user[@]}" cvlc --list 2>/dev/null | grep -w live555 >/dev/null; then
        rtsp_skip "$player: this VLC has no RTSP client for H.264 (no live555 module; Debian" \
            "builds VLC without it, leaving only the SAT>IP access, which carries MPEG-TS)"
    fi
    ;;
*)
    echo "unknown player $player"
    exit 2
    ;;
esac

if [[ -n "${VISTRELO_INTEROP_PENDING:-}" ]]; then
    rtsp_skip "$player: $VISTRELO_INTEROP_PENDING"
fi

rtsp_start_camera "$vistrelo"
rtsp_wait_for_description
audio=0
if grep -q '^m=audio' <<<"$sdp"; then audio=1; fi
echo "description: $(grep -c '^m=' <<<"$sdp") media ($(grep '^m=' <<<"$sdp" | cut -d' ' -f1 |
    tr '\n' ' '))"
((audio)) || echo "no m=audio in the description: the audio track and A/V offset are not checked"

sleep "$join_after"
clip="$work/clip.mkv"
started=$(date +%s.%N)
case "$player" in
ffmpeg-udp | ffmpeg-tcp)
    # Both tracks, as they come; -t ends the recording after that much of the stream.
    if ! timeout -k 5 $((seconds + 20)) ffmpeg -nostdin -v error -rtsp_transport "${player#ffmpeg-}" \
        -i "$url" -map 0 -c copy -t "$seconds" -y "$clip" 2>"$work/player.log"; then
        echo "ffmpeg failed to record:"
        cat "$work/player.log"
        exit 1
    fi
    ;;
gst-udp | gst-tcp)
    pipeline=(rtspsrc "location=$url" "protocols=${player#gst-}" name=src
        src. ! "application/x-rtp,media=video" ! rtph264depay ! h264parse ! queue !
        matroskamux name=mux ! filesink "location=$clip")
    if ((audio)); then
        pipeline+=(src. ! "application/x-rtp,media=audio" ! rtpmp4gdepay ! aacparse ! queue ! mux.)
    fi
    # -e: the interrupt ends the stream first, so the muxer writes a whole file.
    status=0
    timeout -k 5 -s INT "$seconds" gst-launch-1.0 -e "${pipeline[@]}" >"$work/player.log" 2>&1 ||
        status=$?
    if ((status != 0 && status != 124)); then
        echo "GStreamer failed to record (status $status):"
        cat "$work/player.log"
        exit 1
    fi
    ;;
vlc-tcp)
    if ! timeout -k 5 $((seconds + 20)) "${vlc_as_user[@]}" cvlc --rtsp-tcp --run-time="$seconds" \
        --play-and-exit "$url" --sout "#std{access=file,mux=mkv,dst=$work/vlc/clip.mkv}" \
        vlc://quit >"$work/player.log" 2>&1; then
        echo "VLC failed to record:"
        tail -50 "$work/player.log"
        exit 1
    fi
    clip="$work/vlc/clip.mkv"
    ;;
esac
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
rtsp_stop_camera

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# At the file's own time base: by default ffmpeg rounds the pictures' times to the frame rate it
# guesses, and two pictures 20 ms apart (a camera catching up after a late frame) would count as
# an error though the file is sound. Times that repeat or go back still do.
errors=$(ffmpeg -nostdin -v error -i "$clip" -enc_time_base -1 -f null - 2>&1 ||
    echo "ffmpeg could not decode it")
if [[ -n "$errors" ]]; then
    fail "the recording decodes with $(wc -l <<<"$errors") error lines:"
    head -20 <<<"$errors"
fi

streams=$(ffprobe -v error -show_entries stream=codec_type,codec_name,width,height \
    -of csv=p=0 "$clip" || true)
echo "recording ($took s): $(tr '\n' ' ' <<<"$streams")"
grep -q '^h264,video,' <<<"$streams" || fail "no H.264 video track"
frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$clip" || echo 0)
echo "video: $frames frames"
# At least half of the camera's 30 a second: a loaded machine may encode fewer, a stalled stream
# gives far fewer.
((frames >= seconds * 15)) || fail "only $frames video frames in $seconds s"

if ((audio)); then
    grep -q '^aac,audio' <<<"$streams" || fail "the description announces audio, the recording has no AAC track"
    # One flash and click a second; the first and last second may miss theirs. One flash may
    # come out late where a busy camera dropped the frames of its onset (named in the output);
    # every other pair must hold.
    "$av_sync_offset" "$clip" --max-ms 100 --min-pairs $((seconds - 3)) --outliers 1 --verbose ||
        fail "sound and picture are more than 100 ms apart"
fi
exit "$failed"
