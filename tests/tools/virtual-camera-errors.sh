#!/usr/bin/env bash
# The virtual camera's options say plainly what is wrong before any camera is reached: a
# --v4l2-sink that is no V4L2 device or does not exist, a --pipewire with no daemon to reach,
# either with a mode that has no pictures to give.
#   virtual-camera-errors.sh VISTRELO_TV
set -uo pipefail
vistrelo_tv=$1
failed=0
check() {  # WHAT EXPECTED-TEXT COMMAND...
    local what=$1 text=$2
    shift 2
    local out status
    out=$(timeout 10 "$@" 2>&1 </dev/null)
    status=$?
    if [[ $status -ne 1 ]] || ! grep -qF -- "$text" <<<"$out"; then
        echo "FAIL: $what: exit $status, wanted 1 and \"$text\" in: $out"
        failed=1
    else
        echo "ok: $what: $(head -1 <<<"$out")"
    fi
}
# 127.0.0.1:9 (discard): nothing is reached, and nothing needs to be.
check "not a V4L2 device" "/dev/null is not a V4L2 device" \
    "$vistrelo_tv" control 127.0.0.1:9 --v4l2-sink /dev/null
check "no such device" "sudo modprobe v4l2loopback exclusive_caps=1 card_label=Vistrelo" \
    "$vistrelo_tv" control 127.0.0.1:9 --v4l2-sink /dev/video-that-is-not-there
empty=$(mktemp -d)
check "no PipeWire daemon" "cannot connect to PipeWire" \
    env -u PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR="$empty" XDG_RUNTIME_DIR="$empty" \
    "$vistrelo_tv" control 127.0.0.1:9 --pipewire
rmdir "$empty"
# With a mode that shows nothing to other programs, the options are a usage error (status 2).
out=$("$vistrelo_tv" list --pipewire 2>&1)
status=$?
if [[ $status -ne 2 ]] || ! grep -qF -- "--pipewire and --v4l2-sink go with record or control" <<<"$out"; then
    echo "FAIL: list --pipewire: exit $status: $out"
    failed=1
else
    echo "ok: list --pipewire: $(head -1 <<<"$out")"
fi
exit $failed
