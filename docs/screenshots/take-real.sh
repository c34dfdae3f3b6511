#!/bin/bash
# Takes the real-*.png pictures: the real program with its synthetic camera under Xvfb,
# driven by vistrelo-tv control over loopback.
# Usage: docs/screenshots/take-real.sh BUILD_DIR OUT_DIR [DISPLAY]   (e.g. build/release docs/screenshots :76)
set -eu
B=$(realpath "$1"); OUT=$(realpath "$2"); D=${3:-:76}
TMP=$(mktemp -d)
export HOME=$TMP XDG_CONFIG_HOME=$TMP/.config XDG_DATA_HOME=$TMP/.local/share

# One run per orientation: 3 landscape (the default on a desktop), 1 portrait.
run() { # ORIENTATION PREFIX SHOTS...
  local orientation=$1 prefix=$2; shift 2
  Xvfb "$D" -screen 0 1280x800x24 -nolisten tcp & local xvfb=$!
  sleep 1
  DISPLAY=$D "$B/src/app/vistrelo" --orientation="$orientation" --mic=none >"$TMP/cam.log" 2>&1 &
  local cam=$! port=""
  for _ in $(seq 50); do
    port=$(grep -o 'listening on port [0-9]*' "$TMP/cam.log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  sleep 2
  for shot in "$@"; do
    local commands=""
    case $shot in
      not-connected) ;;
      connected) commands="wait=5" ;;
      recording) commands="record-start,duration=42,wait=7,record-stop,wait=1" ;;
      photo-mode) commands="photo-mode,wait=5,video-mode" ;;
    esac
    local ctl=""
    if [ -n "$commands" ]; then
      "$B/tools/vistrelo-tv/vistrelo-tv" control "127.0.0.1:$port" --no-reconnect \
        -o "$TMP/rec.mkv" --command "$commands" </dev/null >"$TMP/ctl.log" 2>&1 &
      ctl=$!
      sleep 5
    fi
    # The largest window named Vistrelo is the main window: WxH+X+Y.
    local geometry
    geometry=$(DISPLAY=$D xwininfo -root -tree | grep '"Vistrelo"' |
      grep -o '[0-9]*x[0-9]*+[0-9]*+[0-9]*' | sort -t x -n -k1 | tail -1)
    DISPLAY=$D import -window root "$TMP/root.png"
    convert "$TMP/root.png" -crop "$geometry" +repage "$OUT/$prefix$shot.png"
    [ -n "$ctl" ] && wait "$ctl"
    sleep 1
  done
  kill "$cam"; wait "$cam" || true
  kill "$xvfb"; wait "$xvfb" || true
}

run 3 real- not-connected connected recording photo-mode
run 1 real-portrait- connected recording
rm -rf "$TMP"
