#!/usr/bin/python3
# GStreamer's RTSP server (gst-rtsp-server) as a camera to compare with ours: raw NV12 frames
# played in real time into x264enc, one shared media, rtph264pay with 1,200-byte packets and
# SPS/PPS before every IDR. With --key-on-play every PLAY asks the encoder for a key frame at
# once (force-key-unit upstream), which is what our camera does.
#
# Usage: gst_camera_server.py FRAMES WIDTH HEIGHT FPS [--x264 OPTIONS] [--key-on-play]
#                             [--no-aud]
#   FRAMES: raw NV12 pictures, one after the other, looped.
#   OPTIONS: the x264 options text of the stream to match ("cabac=0 ref=1 ... bitrate=5103"),
#   with preset=NAME for x264enc's speed-preset: the settings x264enc has a property or an
#   option for are taken from it, the rest stays at the preset's.
# Prints "port N" once listening, then "x264enc PROPERTIES" with what was set. Loopback only.
import argparse
import re
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstRtspServer, GstVideo  # noqa: E402

Gst.init(None)

parser = argparse.ArgumentParser()
parser.add_argument("frames")
parser.add_argument("width", type=int)
parser.add_argument("height", type=int)
parser.add_argument("fps", type=int)
parser.add_argument("--x264", default="")
parser.add_argument("--key-on-play", action="store_true")
parser.add_argument("--aud", action=argparse.BooleanOptionalAction, default=True)
args = parser.parse_args()

size = args.width * args.height * 3 // 2
with open(args.frames, "rb") as f:
    data = f.read()
frames = [data[i:i + size] for i in range(0, len(data) - size + 1, size)]
if not frames:
    sys.exit("no frames in %s" % args.frames)

# x264 options text -> x264enc properties. Names x264enc has properties for, then the options
# x264_param_parse takes (x264enc's option-string) for the rest.
options = dict(re.findall(r"(\w+)=(\S+)", args.x264))
properties = {}
PROPERTY_OF = {"threads": "threads", "bframes": "bframes", "keyint": "key-int-max",
               "bitrate": "bitrate", "ref": "ref", "subme": "subme", "trellis": "trellis",
               "8x8dct": "dct8x8", "cabac": "cabac", "b_adapt": "b-adapt",
               "sliced_threads": "sliced-threads", "rc_lookahead": "rc-lookahead",
               "mbtree": "mb-tree", "weightb": "weightb"}
ME = {"dia": 0, "hex": 1, "umh": 2, "esa": 3, "tesa": 4}
for key, prop in PROPERTY_OF.items():
    if key in options:
        value = options[key]
        properties[prop] = bool(int(value)) if prop in (
            "dct8x8", "cabac", "sliced-threads", "mb-tree", "weightb") else int(float(value))
PRESETS = ["None", "ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow",
           "slower", "veryslow", "placebo"]
if options.get("preset") in PRESETS:
    properties["speed-preset"] = PRESETS.index(options["preset"])
if "me" in options and options["me"] in ME:
    properties["me"] = ME[options["me"]]
extra = []
for key in ("keyint_min", "scenecut", "weightp", "me_range", "mixed_ref", "chroma_me",
            "fast_pskip", "b_pyramid", "qpmin", "qpmax", "qpstep", "vbv_maxrate",
            "vbv_bufsize", "lookahead_threads", "direct"):
    if key in options:
        value = options[key]
        if key == "direct":
            value = {"0": "none", "1": "spatial", "2": "temporal", "3": "auto"}.get(value, value)
        if key == "b_pyramid":
            value = {"0": "none", "1": "strict", "2": "normal"}.get(value, value)
        name = {"mixed_ref": "mixed-refs"}.get(key, key.replace("_", "-"))
        extra.append("%s=%s" % (name, value))
if "keyint" not in options:
    properties["key-int-max"] = 60
properties.setdefault("tune", 4)  # zerolatency, unless the options say otherwise
# Access unit delimiters (x264enc writes one before each picture unless told not to; the
# payloader sends each as a packet of its own). --no-aud matches an encoder that writes none.
properties["aud"] = args.aud
if int(options.get("bframes", "0")) > 0 or options.get("sliced_threads") == "0":
    properties["tune"] = 0
if extra:
    properties["option-string"] = ":".join(extra)

# The profile the options need (x264enc otherwise takes what the payloader's caps allow first,
# Constrained Baseline, and drops B-frames, CABAC and 8x8 transforms).
high = (int(options.get("bframes", "0")) > 0 or options.get("cabac") == "1"
        or options.get("8x8dct") == "1")
profile = "high" if high else "constrained-baseline"

state = {"pay": None, "enc": None, "playing": 0}
lock = threading.Lock()


def feed(appsrc):
    duration = Gst.SECOND // args.fps
    start = time.monotonic()
    n = 0
    while True:
        due = start + n / args.fps
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        buf = Gst.Buffer.new_wrapped(frames[n % len(frames)])
        buf.pts = n * duration
        buf.duration = duration
        if appsrc.emit("push-buffer", buf) != Gst.FlowReturn.OK:
            return
        n += 1


def on_media_configure(factory, media):
    element = media.get_element()
    enc = element.get_by_name("enc")
    for prop, value in properties.items():
        enc.set_property(prop, value)
    with lock:
        state["pay"] = element.get_by_name("pay0")
        state["enc"] = enc
    threading.Thread(target=feed, args=(element.get_by_name("src"),), daemon=True).start()


def on_client_connected(server, client):
    def on_play(client, ctx):
        with lock:
            pay = state["pay"]
        if args.key_on_play and pay is not None:
            pay.send_event(GstVideo.video_event_new_upstream_force_key_unit(
                Gst.CLOCK_TIME_NONE, True, 0))

    client.connect("play-request", on_play)


server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    "( appsrc name=src is-live=true format=time do-timestamp=false "
    "caps=video/x-raw,format=NV12,width=%d,height=%d,framerate=%d/1 "
    "! x264enc name=enc ! video/x-h264,stream-format=byte-stream,profile=%s "
    "! rtph264pay name=pay0 pt=96 mtu=1200 config-interval=-1 )"
    % (args.width, args.height, args.fps, profile))
factory.set_shared(True)
factory.connect("media-configure", on_media_configure)
server.get_mount_points().add_factory("/", factory)
server.connect("client-connected", on_client_connected)
server.attach(None)
print("port %d" % server.get_bound_port(), flush=True)
print("x264enc %s profile=%s" % (" ".join("%s=%s" % kv for kv in sorted(properties.items())),
                                 profile), flush=True)

loop = GLib.MainLoop()
loop.run()
