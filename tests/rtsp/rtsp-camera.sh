# Shared by the RTSP tests that drive the real program (source it): the camera program started
# with --rtsp on a free port of 127.0.0.1 in a home of its own, its description read, and all of
# it ended at exit.
#   rtsp_test_begin                  sets $here and $work (removed at exit)
#   rtsp_start_camera VISTRELO       starts `VISTRELO --headless --rtsp=PORT`; sets $port, $url
#   rtsp_wait_for_description        waits for DESCRIBE to answer 200; sets $sdp
#   rtsp_stop_camera                 SIGTERM; fails unless it exits 0 (sanitizer reports count)
#   rtsp_describe URL                prints the body of a DESCRIBE answered 200 (empty otherwise)
#   rtsp_skip REASON                 prints the reason and exits 77 (ctest's skip)
rtsp_test_begin() {
    here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
    work=$(mktemp -d /tmp/vistrelo-rtsp-XXXXXX)
    camera_pid=""
    rtsp_extra_pids=()
    trap rtsp_cleanup EXIT
}

rtsp_cleanup() {
    [[ -n "${VISTRELO_KEEP_WORK:-}" ]] && echo "kept $work"
    local pid
    for pid in "${rtsp_extra_pids[@]}" $camera_pid; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    [[ -n "${VISTRELO_KEEP_WORK:-}" ]] || rm -rf "$work"
}

rtsp_skip() {
    echo "skipped: $*"
    exit 77
}

# Another port when the one picked was taken meanwhile (by another test, or a closed connection).
rtsp_start_camera() {
    local program=$1 attempt
    mkdir -p "$work/home"
    for attempt in 1 2 3 4 5; do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
        HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
            "$program" --headless --rtsp="$port" >"$work/camera.log" 2>&1 &
        camera_pid=$!
        for _ in $(seq 300); do
            if grep -q 'RTSP server: open rtsp://' "$work/camera.log"; then
                url="rtsp://127.0.0.1:$port/"
                return 0
            fi
            grep -q 'RTSP: cannot serve\|bind error' "$work/camera.log" && break
            kill -0 "$camera_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$camera_pid" 2>/dev/null || true
        wait "$camera_pid" 2>/dev/null || true
        camera_pid=""
    done
    echo "the camera never served RTSP:"
    cat "$work/camera.log"
    exit 1
}

rtsp_describe() {
    local target=$1 hostport host rport
    hostport=${target#rtsp://}
    hostport=${hostport%%/*}
    host=${hostport%:*}
    rport=${hostport##*:}
    timeout 5 bash -c '
        exec 3<>"/dev/tcp/$1/$2" || exit 1
        printf "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" "$3" >&3
        IFS= read -r status <&3 || exit 1
        [[ "$status" == *" 200 "* ]] || exit 1
        length=0
        while IFS= read -r line <&3; do
            line=${line%$'"'"'\r'"'"'}
            [[ -z "$line" ]] && break
            if [[ "${line,,}" == content-length:* ]]; then length=${line#*:}; length=${length// /}; fi
        done
        ((length > 0)) && head -c "$length" <&3' _ "$host" "$rport" "$target" | tr -d '\r'
}

# Until the encoder's first configuration the camera answers DESCRIBE with 503.
rtsp_wait_for_description() {
    sdp=""
    for _ in $(seq 100); do
        sdp=$(rtsp_describe "$url" || true)
        [[ "$sdp" == *"m=video"* ]] && return 0
        sleep 0.1
    done
    echo "the camera never described its stream:"
    cat "$work/camera.log"
    exit 1
}

rtsp_stop_camera() {
    local status=0
    kill -TERM "$camera_pid" 2>/dev/null || true
    wait "$camera_pid" || status=$?
    camera_pid=""
    if ((status != 0)); then
        echo "the camera exited with status $status:"
        tail -c 4000 "$work/camera.log"
        return 1
    fi
}
