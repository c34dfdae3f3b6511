#!/usr/bin/env bash
# The camera program as a PipeWire camera: `vistrelo-tv control CAM --pipewire` against a real
# `vistrelo --headless`, read by GStreamer's pipewiresrc. The reader gets the camera's pictures
# at its size (1920x1080) and rate (30 a second), moving and not black; a resolution change
# (res-480) while it reads keeps its size, and the next reader gets 640x480. The sound node
# gives the camera's sound.
# Run under with-private-pipewire.sh (a PipeWire daemon of its own).
#   pipewire-virtual-camera.sh VISTRELO VISTRELO_TV
set -euo pipefail
vistrelo=$1
vistrelo_tv=$2
[[ -n "${VISTRELO_PRIVATE_PIPEWIRE:-}" ]] || { echo "SKIP: run under with-private-pipewire.sh"; exit 77; }
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- vistrelo-tv"; tail -30 "$work/tv.log"
    exit 1
}

mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    "$vistrelo" --headless >"$work/camera.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 100); do
    port=$(grep -o 'listening on port [0-9]*' "$work/camera.log" | grep -o '[0-9]*$' || true)
    [[ -n "$port" ]] && break
    sleep 0.1
done
[[ -n "$port" ]] || { echo "the camera never listened:"; cat "$work/camera.log"; exit 1; }

# The resolution change comes 6 s after the camera accepted: while the first reader reads its
# 250 pictures (8.3 s), which starts as soon as the node is there (within a second, or a few on
# a loaded machine).
"$vistrelo_tv" control "127.0.0.1:$port" --pipewire --no-reconnect --command wait=6,res-480,wait=30 \
    </dev/null >"$work/tv.log" 2>&1 &
pids+=($!)
node="vistrelo.127.0.0.1-$port"
# (grep -c reads to the end: grep -q would leave early and pw-dump's SIGPIPE fail the pipe)
listed() { pw-dump 2>/dev/null | grep -c "\"node.name\": \"$node\"" >/dev/null; }
up=""
for _ in $(seq 100); do
    listed && { up=1; break; }
    sleep 0.1
done
[[ -n "$up" ]] || fail "no node $node"

# One line per buffer from fakesink: "chain ... (3110400 bytes, dts: ..., pts: H:MM:SS.NNNNNNNNN".
read_buffers() {  # COUNT OUT
    timeout 15 gst-launch-1.0 -v pipewiresrc target-object="$node" num-buffers="$1" \
        ! video/x-raw,format=I420 ! fakesink silent=false >"$2" 2>&1
}
began=$(date +%s.%N)
read_buffers 250 "$work/first.txt" || fail "pipewiresrc failed: $(tail -5 "$work/first.txt")"
took=$(echo "$(date +%s.%N) - $began" | bc)
grep -q 'caps = video/x-raw, format=(string)I420, width=(int)1920, height=(int)1080, framerate=(fraction)30/1' \
    "$work/first.txt" || fail "caps: $(grep -m1 'caps =' "$work/first.txt")"
grep -q 'width=(int)640' "$work/first.txt" && fail "the first reader's caps changed"
sizes=$(grep -o 'chain.*(fakesink0:sink) ([0-9]* bytes' "$work/first.txt" | grep -o '([0-9]* bytes' | sort | uniq -c)
[[ "$(echo "$sizes" | awk '{print $1 " " $2}')" == "250 (3110400" ]] || fail "buffer sizes: $sizes"
grep -q 'keeps 1920x1080 while a reader reads; pictures of 640x480 are scaled to it' "$work/tv.log" ||
    fail "the resolution change did not come while the first reader read"
# The rate: the pictures' times step by 1/30 s (median), and 250 of them took about 8.3 s.
grep -o 'chain.*pts: [0-9:.]*' "$work/first.txt" | sed 's/.*pts: //' |
    awk -F: '{ t = $1 * 3600 + $2 * 60 + $3; if (NR > 1) print t - last; last = t }' |
    sort -n >"$work/steps.txt"
median=$(awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }' "$work/steps.txt")
echo "first reader: 250 pictures of 1920x1080 in $took s, median step $median s"
awk -v m="$median" 'BEGIN { exit !(m > 0.030 && m < 0.037) }' || fail "median step $median s"
awk -v t="$took" 'BEGIN { exit !(t > 7.5) }' || fail "250 pictures in $took s: not the camera's rate"

# The next readers get the new size; the pictures are the camera's: not black, and moving.
read_buffers 5 "$work/second.txt" || fail "pipewiresrc failed: $(tail -5 "$work/second.txt")"
grep -q 'caps = video/x-raw, format=(string)I420, width=(int)640, height=(int)480' \
    "$work/second.txt" || fail "second caps: $(grep -m1 'caps =' "$work/second.txt")"
rc=0
timeout 15 gst-launch-1.0 pipewiresrc target-object="$node" num-buffers=10 \
    ! video/x-raw,format=I420 ! filesink location="$work/pictures.yuv" >"$work/third.txt" 2>&1 ||
    rc=$?; [[ $rc == 0 ]] || fail "pipewiresrc to a file failed ($rc): $(tail -5 "$work/third.txt")"
check="$work/check.txt"
/usr/bin/python3 - "$work/pictures.yuv" >"$check" 2>&1 <<'EOF' || fail "not the camera's: $(tail -1 "$check")"
import sys
data = open(sys.argv[1], "rb").read()
frame = 640 * 480 * 3 // 2
assert len(data) == 10 * frame, f"{len(data)} bytes, not 10 pictures of 640x480"
lumas = [data[i * frame:i * frame + 640 * 480] for i in range(10)]
means = [sum(l[::97]) / len(l[::97]) for l in lumas]
spreads = [max(l[::97]) - min(l[::97]) for l in lumas]
# The pattern has bright and dark stripes and white text on black. (A loaded machine may make
# the camera drop a frame; the decoder then shows a grey picture or two: most must be the
# pattern.)
patterned = sum(1 for m, d in zip(means, spreads) if m > 20 and d > 100)
assert patterned >= 7, f"black or flat: luma means {means}, spreads {spreads}"
assert len(set(lumas)) >= 7, "frozen: the pictures do not change"
print("spreads", spreads, "means", [round(m) for m in means])
print(f"third reader: 10 pictures of 640x480, {patterned} with the pattern (luma mean "
      f"{means[0]:.0f}, spread {spreads[0]}), {len(set(lumas))} different")
EOF
cat "$work/check.txt"

# The camera's sound from its audio node (the synthetic microphone's tone), 2 s of it.
timeout 2 pw-cat --record --target "$node.audio" --rate 44100 --channels 1 "$work/sound.wav" \
    >"$work/sound.log" 2>&1 || true
/usr/bin/python3 - "$work/sound.wav" >"$check" 2>&1 <<'EOF' || fail "not the camera's sound: $(tail -1 "$check")"
import sys, wave, array, math
with wave.open(sys.argv[1]) as w:
    assert (w.getnchannels(), w.getframerate()) == (1, 44100), (w.getnchannels(), w.getframerate())
    samples = array.array("h", w.readframes(w.getnframes()))
seconds = len(samples) / 44100
assert seconds > 1.5, f"only {seconds:.2f} s of sound"
rms = math.sqrt(sum(x * x for x in samples) / len(samples))
silent = sum(1 for x in samples if x == 0) / len(samples)
assert rms > 1000 and silent < 0.2, f"silence: rms {rms:.0f}, {silent:.0%} zero samples"
print(f"sound: {seconds:.2f} s, rms {rms:.0f}, {silent:.1%} zero samples")
EOF
cat "$check"
echo "ok"
