"""A stand-in for GNOME Shell's window helper capture methods, for tests.

GNOME Shell cannot run here. This owns org.gnome.Shell and org.kiv.DuzUrazi
on one session-bus connection, serves GetVersion, GetRects, Capture and
CaptureWindow, and prints "ready" once both names are owned. Run it from an
executable named gnome-shell so that the helper's attestation proves it.

Argument: a JSON object
  version      the API version GetVersion answers (absent: the call fails)
  rects        GetRects' JSON text before any CaptureWindow call
  rects_after  GetRects' JSON text after one (default: rects)
  png          the base64 text Capture and CaptureWindow answer
  quoted       answer in GVariant text form ('...',) instead of bare base64
  args_file    where CaptureWindow's arguments are written
"""

import json
import sys

from gi.repository import Gio, GLib

SPEC = json.loads(sys.argv[1])
captured = []

XML = """<node><interface name="org.kiv.DuzUrazi">
<method name="GetVersion"><arg type="u" direction="out"/></method>
<method name="GetRects"><arg type="s" direction="out"/></method>
<method name="Capture"><arg type="s" direction="out"/></method>
<method name="CaptureWindow"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="out"/></method>
</interface></node>"""


def image():
    text = SPEC.get("png", "")
    return "('%s',)" % text if SPEC.get("quoted") else text


def handle(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "GetVersion" and "version" in SPEC:
        invocation.return_value(GLib.Variant("(u)", (SPEC["version"],)))
    elif method == "GetRects":
        rects = SPEC.get("rects_after", SPEC["rects"]) if captured else SPEC["rects"]
        invocation.return_value(GLib.Variant("(s)", (rects,)))
    elif method == "Capture":
        invocation.return_value(GLib.Variant("(s)", (image(),)))
    elif method == "CaptureWindow":
        captured.append(params.unpack())
        if "args_file" in SPEC:
            with open(SPEC["args_file"], "w") as f:
                f.write(" ".join(captured[-1]))
        invocation.return_value(GLib.Variant("(s)", (image(),)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("/org/kiv/DuzUrazi", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
owned = set()


def acquired(_conn, name):
    owned.add(name)
    if len(owned) == 2:
        print("ready", flush=True)


Gio.bus_own_name_on_connection(bus, "org.gnome.Shell", Gio.BusNameOwnerFlags.NONE, acquired, None)
Gio.bus_own_name_on_connection(bus, "org.kiv.DuzUrazi", Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
