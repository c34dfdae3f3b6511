# Shared by the rig tests (source it): the skip when namespaces cannot be made, a rig that is
# removed at exit, and the camera program started on the rig's camera host.
#   rig_test_begin PREFIX NETRIG-UP-OPTIONS...   sets $here, $rig and $work, or exits 77
#   rig_start_camera VISTRELO                    starts it headless in a home of its own
#   rig_wait_for_port                            sets $port once the camera listens
rig_test_begin() {
    here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
    rig="$1$(($$ % 100000))"
    shift
    local reason
    if ! reason=$("$here/netrig" check); then
        echo "skipped: $reason"
        exit 77
    fi
    work=$(mktemp -d)
    trap '"$here/netrig" down "$rig"; rm -rf "$work"' EXIT
    "$here/netrig" up "$rig" "$@"
}

rig_start_camera() {
    mkdir -p "$work/home"
    "$here/netrig" run "$rig" cam env HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
        XDG_DATA_HOME="$work/home/data" "$1" --headless >"$work/camera.log" 2>&1 &
}

rig_wait_for_port() {
    port=""
    for _ in $(seq 100); do
        port=$(grep -o 'listening on port [0-9]*' "$work/camera.log" | grep -o '[0-9]*$' || true)
        [[ -n "$port" ]] && return 0
        sleep 0.1
    done
    echo "the camera never listened:"
    cat "$work/camera.log"
    exit 1
}
