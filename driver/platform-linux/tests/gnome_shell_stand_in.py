"""A stand-in for GNOME Shell with its window helper extension, for tests.

It owns org.gnome.Shell and serves org.kiv.DuzUrazi (GetVersion, GetRects)
on the session bus, and prints "ready" once both names are owned. Run it
from an executable named gnome-shell so that the helper's attestation can
prove the process.

Arguments: the GetRects JSON, the API version, and "same" (one connection
owns both names, as in GNOME Shell) or "split" (the helper's name is owned
by another connection); optionally a file holding CaptureWindowPreview's
answer ("W H" on the first line, the base64 PNG on the second) and a second
GetRects JSON served from the preview call on (a window resized meanwhile).
"""

import sys

from gi.repository import Gio, GLib

RECTS, VERSION, MODE = sys.argv[1], int(sys.argv[2]), sys.argv[3]
PREVIEW = sys.argv[4] if len(sys.argv) > 4 else ""
RECTS_AFTER = sys.argv[5] if len(sys.argv) > 5 else RECTS
calls = []

XML = """<node><interface name="org.kiv.DuzUrazi">
<method name="GetVersion"><arg type="u" direction="out"/></method>
<method name="GetRects"><arg type="s" direction="out"/></method>
<method name="CaptureWindowPreview"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="out"/><arg type="u" direction="out"/>
<arg type="u" direction="out"/></method>
</interface></node>"""


def handle(_conn, _sender, _path, _iface, method, _params, invocation):
    if method == "GetVersion":
        invocation.return_value(GLib.Variant("(u)", (VERSION,)))
    elif method == "GetRects":
        invocation.return_value(GLib.Variant("(s)", (RECTS_AFTER if calls else RECTS,)))
    elif method == "CaptureWindowPreview" and PREVIEW:
        calls.append(_params.unpack())
        with open(PREVIEW + ".args", "w") as f:
            f.write(" ".join(calls[-1]))
        with open(PREVIEW) as f:
            size, png = f.read().split("\n")[:2]
        w, h = (int(v) for v in size.split())
        invocation.return_value(GLib.Variant("(suu)", (png, w, h)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


loop = GLib.MainLoop()
shell = Gio.bus_get_sync(Gio.BusType.SESSION)
helper = shell if MODE == "same" else Gio.DBusConnection.new_for_address_sync(
    Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION),
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
helper.register_object("/org/kiv/DuzUrazi", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], handle, None, None)
owned = set()


def acquired(_conn, name):
    owned.add(name)
    if len(owned) == 2:
        print("ready", flush=True)


Gio.bus_own_name_on_connection(shell, "org.gnome.Shell", Gio.BusNameOwnerFlags.NONE, acquired, None)
Gio.bus_own_name_on_connection(helper, "org.kiv.DuzUrazi", Gio.BusNameOwnerFlags.NONE, acquired, None)
loop.run()
