#!/usr/bin/env bash
# Runs a command against a PipeWire daemon of its own: pipewire and its session manager
# (wireplumber, which links a reader's stream to the node it names, on a D-Bus session bus of
# its own) in a fresh runtime directory, removed at the end with all it started. Exit 77 (skip)
# when this machine lacks one of them.
#   with-private-pipewire.sh COMMAND [ARGS...]
set -euo pipefail

for program in pipewire wireplumber dbus-run-session gst-launch-1.0 pw-dump; do
    command -v "$program" >/dev/null ||
        { echo "SKIP: needs $program (packages pipewire, wireplumber, dbus, gstreamer1.0-tools)"; exit 77; }
done
gst-inspect-1.0 pipewiresrc >/dev/null 2>&1 ||
    { echo "SKIP: needs GStreamer's pipewiresrc (package gstreamer1.0-pipewire)"; exit 77; }

if [[ -z "${VISTRELO_PRIVATE_PIPEWIRE_INNER:-}" ]]; then
    runtime=$(mktemp -d)
    status=0
    VISTRELO_PRIVATE_PIPEWIRE_INNER=$runtime timeout 120 dbus-run-session -- "$0" "$@" ||
        status=$?
    rm -rf "$runtime"
    exit "$status"
fi

# Inside the private session bus.
runtime=$VISTRELO_PRIVATE_PIPEWIRE_INNER
export XDG_RUNTIME_DIR=$runtime PIPEWIRE_RUNTIME_DIR=$runtime VISTRELO_PRIVATE_PIPEWIRE=1
unset PIPEWIRE_REMOTE
daemons=()
cleanup() {
    for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
pipewire >"$runtime/pipewire.log" 2>&1 &
daemons+=($!)
for _ in $(seq 100); do
    [[ -S "$runtime/pipewire-0" ]] && break
    sleep 0.05
done
[[ -S "$runtime/pipewire-0" ]] || { echo "pipewire did not start:"; cat "$runtime/pipewire.log"; exit 1; }
wireplumber >"$runtime/wireplumber.log" 2>&1 &
daemons+=($!)
# The session manager is up once its second connection (the one it exports objects on) is.
# (grep -c reads to the end: grep -q would leave early and pw-dump's SIGPIPE fail the pipe)
ready() { pw-dump 2>/dev/null | grep -c '"application.name": "WirePlumber \[export\]"' >/dev/null; }
up=""
for _ in $(seq 100); do
    ready && { up=1; break; }
    sleep 0.05
done
[[ -n "$up" ]] || {
    echo "wireplumber did not start:"
    grep -v libcamera "$runtime/wireplumber.log"
    kill -0 "${daemons[1]}" 2>/dev/null || echo "(it exited)"
    exit 1
}
status=0
"$@" || status=$?
if [[ $status -ne 0 && $status -ne 77 ]]; then
    echo "--- pipewire log"; tail -20 "$runtime/pipewire.log"
    echo "--- wireplumber log"; grep -v libcamera "$runtime/wireplumber.log" | tail -20
fi
exit "$status"
