#!/usr/bin/python3
# A screen saver on the session bus (org.freedesktop.ScreenSaver) that hands out cookies and
# prints each call on standard output: "Inhibit APP REASON -> COOKIE", "UnInhibit COOKIE".
# Runs until killed. Debian's own python3 (it has gi).
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>
"""
cookie = [4700]


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "Inhibit":
        cookie[0] += 1
        print("Inhibit %s %s -> %d" % (params[0], params[1], cookie[0]), flush=True)
        invocation.return_value(GLib.Variant("(u)", (cookie[0],)))
    else:
        print("UnInhibit %d" % params[0], flush=True)
        invocation.return_value(None)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object("/org/freedesktop/ScreenSaver", info, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.ScreenSaver", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit(1))
GLib.MainLoop().run()
