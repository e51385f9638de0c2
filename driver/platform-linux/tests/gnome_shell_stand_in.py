"""A stand-in for GNOME Shell with its window helper extension, for tests.

It owns org.gnome.Shell and serves org.kiv.DuzUrazi (GetVersion, GetRects)
on the session bus, and prints "ready" once both names are owned. Run it
from an executable named gnome-shell so that the helper's attestation can
prove the process.

Arguments: the GetRects JSON, the API version, and "same" (one connection
owns both names, as in GNOME Shell) or "split" (the helper's name is owned
by another connection).
"""

import sys

from gi.repository import Gio, GLib

RECTS, VERSION, MODE = sys.argv[1], int(sys.argv[2]), sys.argv[3]

XML = """<node><interface name="org.kiv.DuzUrazi">
<method name="GetVersion"><arg type="u" direction="out"/></method>
<method name="GetRects"><arg type="s" direction="out"/></method>
</interface></node>"""


def handle(_conn, _sender, _path, _iface, method, _params, invocation):
    if method == "GetVersion":
        invocation.return_value(GLib.Variant("(u)", (VERSION,)))
    elif method == "GetRects":
        invocation.return_value(GLib.Variant("(s)", (RECTS,)))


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
