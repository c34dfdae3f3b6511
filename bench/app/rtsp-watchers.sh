#!/bin/bash
# `vistrelo --headless --rtsp=PORT` with nobody, then with watchers: CPU of the whole process
# (utime + stime from /proc/PID/stat) as a share of one core, and the threads it runs (each
# x264 encoder adds its slice threads and an output thread; players and receivers add none).
#
#   bench/app/rtsp-watchers.sh VISTRELO VISTRELO_TV [SECONDS]
#
# Rows: idle after start (the moment at start that learns the parameter sets left out), idle
# counted from exec, a link receiver alone (vistrelo-tv record), the receiver and an ffmpeg
# player at once, and idle again after both left.
set -euo pipefail
program=$1
receiver=$2
seconds=${3:-30}
home=$(mktemp -d /tmp/vistrelo-watchers-XXXXXX)
children=()
cleanup() {
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT

port=$(python3 -c "import socket; s = socket.socket(); s.bind(('', 0)); print(s.getsockname()[1])")
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
    "$program" --headless --rtsp="$port" >"$home/log" 2>&1 &
camera=$!
children+=("$camera")
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$camera/stat"; }
threads() { ls "/proc/$camera/task" | wc -l; }
waitlog() {
    for _ in $(seq 1 1000); do grep -q "$1" "$home/log" && return 0; sleep 0.01; done
    echo "no '$1' in the log:" >&2; cat "$home/log" >&2; exit 1
}
# share of one core over `seconds`, and the thread count in the middle of it
measure() {
    local a b t
    a=$(ticks)
    sleep $((seconds / 2))
    t=$(threads)
    sleep $((seconds - seconds / 2))
    b=$(ticks)
    printf "%-34s %8.2f %% %8d\n" "$1" "$(echo "($b - $a) * 100 / ($hz * $seconds)" | bc -l)" "$t"
}

waitlog "RTSP server: open"
waitlog "shutting down server"  # the start's short run is over
linkport=$(sed -n 's/.*Link: listening on port \([0-9]*\).*/\1/p' "$home/log" | head -1)
printf "%-34s %10s %8s   (%d s each, %s cores)\n" "watchers" "CPU" "threads" "$seconds" "$(nproc)"
measure "nobody"
# The same from exec, the start's short run included.
up=$(awk '{print $1}' /proc/uptime)
started=$(awk '{print $22}' "/proc/$camera/stat")
printf "%-34s %8.2f %%   (over %.1f s)\n" "nobody, counted from exec" \
    "$(echo "$(ticks) * 100 / ($hz * ($up - $started / $hz))" | bc -l)" \
    "$(echo "$up - $started / $hz" | bc -l)"
"$receiver" record "127.0.0.1:$linkport" -o "$home/link.mkv" --seconds $((3 * seconds + 10)) \
    >/dev/null 2>&1 &
children+=("$!")
sleep 2
measure "link receiver"
ffmpeg -nostdin -v error -rtsp_transport udp -i "rtsp://127.0.0.1:$port/" -f null - \
    >/dev/null 2>&1 &
player=$!
children+=("$player")
sleep 2
measure "link receiver + RTSP player"
kill "$player" "${children[1]}" 2>/dev/null || true
sleep 2
measure "nobody again"
echo "encoder lines in the log:"
grep -E "_captureWidth|RTSP: the players|Starting up server|shutting down server" "$home/log" |
    sed 's/^[^ ]* [^ ]* //' | uniq -c
