#!/usr/bin/env bash
# The camera's answer to a UDP player that loses video: `vistrelo --headless --rtsp` and one
# player in a network namespace of their own, where nftables drops PERCENT of the camera's RTP
# datagrams on the way out. Prints the datagrams dropped, the key frames the camera asked for
# after loss (at most one each 2 s for all players) and the seconds between them, and the
# player's error lines.
#
#   loss-key-frames.sh VISTRELO PERCENT [SECONDS [PLAYER]]
#     PLAYER: ffmpeg (default; sends a receiver report about every second) or gst (GStreamer's
#     rtspsrc, about every 5 s)
# Needs root (ip netns, nft). Run it on the benchmark cores: taskset -c 10-14 loss-key-frames.sh
set -euo pipefail
vistrelo=$1
percent=$2
seconds=${3:-20}
player=${4:-ffmpeg}
ns=vistrelo-loss-$$
work=$(mktemp -d /tmp/vistrelo-loss-XXXXXX)
camera=""
cleanup() {
    [[ -n "$camera" ]] && kill "$camera" 2>/dev/null && wait "$camera" 2>/dev/null
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
# Only the camera's RTP: its RTCP and the players' reports get through.
ip netns exec "$ns" nft -f - <<EOF
table inet loss {
    chain out {
        type filter hook output priority 0; policy accept;
        udp sport 6970 numgen random mod 1000 < $((percent * 10)) counter drop
    }
}
EOF

mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    ip netns exec "$ns" "$vistrelo" --headless --rtsp=8554 --mic=none >"$work/camera.log" 2>&1 &
camera=$!
for _ in $(seq 100); do
    grep -q 'RTSP server: open' "$work/camera.log" && break
    sleep 0.1
done
sleep 1  # the first configuration record

url=rtsp://127.0.0.1:8554/
case "$player" in
ffmpeg)
    ip netns exec "$ns" timeout $((seconds + 20)) ffmpeg -nostdin -v error -rtsp_transport udp \
        -i "$url" -t "$seconds" -f null - 2>"$work/player.log" || true
    ;;
gst)
    ip netns exec "$ns" timeout "$seconds" gst-launch-1.0 -q rtspsrc location="$url" protocols=udp \
        ! rtph264depay ! h264parse ! avdec_h264 ! fakesink >"$work/player.log" 2>&1 || true
    ;;
*)
    echo "unknown player $player"
    exit 2
    ;;
esac
kill -TERM "$camera"
wait "$camera" || true
camera=""

dropped=$(ip netns exec "$ns" nft list ruleset | grep -o 'packets [0-9]*' | cut -d' ' -f2)
asked=$(grep 'key frame asked for after loss' "$work/camera.log" || true)
echo "player $player, $percent% of RTP dropped for ${seconds}s: $dropped datagrams dropped"
echo "key frames asked for after loss: $(grep -c . <<<"$asked" || true)"
if [[ -n "$asked" ]]; then
    # Seconds between them, from the log lines' times.
    sed -E 's/^[0-9-]+T([0-9]+):([0-9]+):([0-9.]+)Z.*/\1 \2 \3/' <<<"$asked" |
        awk '{ t = $1 * 3600 + $2 * 60 + $3; if (NR > 1) printf "%.2f ", t - last; last = t }
             END { if (NR > 1) print "s apart" }'
fi
echo "player error lines: $(wc -l <"$work/player.log")"
