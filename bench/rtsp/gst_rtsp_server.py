#!/usr/bin/python3
# GStreamer's RTSP server (gst-rtsp-server) serving a recorded H.264 stream to compare with
# ours: one shared media, appsrc fed in real time, rtph264pay with 1,200-byte packets.
#
# Usage: gst_rtsp_server.py STREAM_FILE FPS
#   STREAM_FILE: access units, each a u32 big-endian size and the Annex B bytes.
# Prints "port N" once listening. Reads commands on stdin: "stats" prints
# "stats SEQNUM PLAYING" (the payloader's last sequence number and the number of clients that
# sent PLAY and have not gone away). Loopback only.
import struct
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)

path, fps = sys.argv[1], int(sys.argv[2])
frames = []
with open(path, "rb") as f:
    data = f.read()
at = 0
while at + 4 <= len(data):
    (size,) = struct.unpack(">I", data[at:at + 4])
    frames.append(data[at + 4:at + 4 + size])
    at += 4 + size

state = {"pay": None, "playing": 0}
lock = threading.Lock()


def feed(appsrc):
    duration = Gst.SECOND // fps
    start = time.monotonic()
    n = 0
    while True:
        due = start + n / fps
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
    appsrc = element.get_by_name("src")
    with lock:
        state["pay"] = element.get_by_name("pay0")
    threading.Thread(target=feed, args=(appsrc,), daemon=True).start()


def on_client_connected(server, client):
    counted = {"playing": False}

    def on_play(client, ctx):
        with lock:
            if not counted["playing"]:
                counted["playing"] = True
                state["playing"] += 1

    def on_gone(*args):
        with lock:
            if counted["playing"]:
                counted["playing"] = False
                state["playing"] -= 1

    client.connect("play-request", on_play)
    client.connect("teardown-request", on_gone)
    client.connect("closed", on_gone)


server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    "( appsrc name=src is-live=true format=time do-timestamp=false "
    "caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! rtph264pay name=pay0 pt=96 mtu=1200 config-interval=-1 )")
factory.set_shared(True)
factory.connect("media-configure", on_media_configure)
server.get_mount_points().add_factory("/", factory)
server.connect("client-connected", on_client_connected)
server.attach(None)
print("port %d" % server.get_bound_port(), flush=True)


def on_stdin(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == "stats":
        with lock:
            pay = state["pay"]
            playing = state["playing"]
        seqnum = pay.get_property("seqnum") if pay is not None else -1
        print("stats %d %d" % (seqnum, playing), flush=True)
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
